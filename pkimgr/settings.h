// The certificate manager's global settings: one object, record 0 of
// /vorn/store/cert/settings, served as handler 13 (CMD_GET, CMD_SET).
//
//   key 1 (bool, false)  first CRL download switch
//   key 2 (bool, false)  second CRL download switch (passes run only when
//                        both are on)
//   key 3 (u32, 1)       crlInRam: 1 downloaded CRLs live under /ram/crl,
//                        0 under /var/cm/crl
//
// A set that changes key 3 moves the CRL files: the CRL store is flushed
// once with the old value (it leaves the old place) and once with the new
// one (it fills the new place).  Any other set touches no CRL file.
#pragma once

#include <string>

#include "vo/cfg/typed.h"

namespace pki {

using vo::message;
using vo::u32;

constexpr u32 SETTINGS_HANDLER = 13;
constexpr const char* SETTINGS_STORE = "/vorn/store/cert/settings";  // sysPath() by vo::Store
constexpr u32 SET_CRL_SWITCH_1 = 1;  // bool
constexpr u32 SET_CRL_SWITCH_2 = 2;  // bool
constexpr u32 SET_CRL_IN_RAM = 3;    // u32

class CertSettings : public vo::Object {
public:
    bool crlSwitch1 = false;
    bool crlSwitch2 = false;
    u32 crlInRam = 1;

    // The three keys, whatever the flags.
    void saveTo(message& out, u32 flags) const override;
    // Each key present replaces its value.
    void loadFrom(const message& in, u32 flags) override;
};

class CertSettingsHolder : public vo::TypedHolder<CertSettings> {
public:
    explicit CertSettingsHolder(const std::string& path = SETTINGS_STORE);
    using vo::TypedHolder<CertSettings>::apply;
    message apply(CertSettings* old, CertSettings* obj) override;
};

}  // namespace pki
