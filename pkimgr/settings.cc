/*
 * Maps the CRL settings to and from message keys and has the CRL store flushed around a change of
 * key 3.
 */
#include "settings.h"

#include "pending.h"
#include "refs.h"

namespace pki {

void CertSettings::saveTo(message& out, u32) const {
    out.insert<bool>(SET_CRL_SWITCH_1, crlSwitch1);
    out.insert<bool>(SET_CRL_SWITCH_2, crlSwitch2);
    out.insert<u32>(SET_CRL_IN_RAM, crlInRam);
}

void CertSettings::loadFrom(const message& in, u32) {
    crlSwitch1 = in.get<bool>(SET_CRL_SWITCH_1, crlSwitch1);
    crlSwitch2 = in.get<bool>(SET_CRL_SWITCH_2, crlSwitch2);
    crlInRam = in.get<u32>(SET_CRL_IN_RAM, crlInRam);
}

CertSettingsHolder::CertSettingsHolder(const std::string& path) : TypedHolder(path) {}

message CertSettingsHolder::apply(CertSettings* old, CertSettings* obj) {
    if (!old || !obj || old->crlInRam == obj->crlInRam) return message();
    const u32 wanted = obj->crlInRam;
    // The flush takes no argument, so obj itself holds the old value during the first call. It
    // ends with `wanted` even when there is no CRL store.
    CrlStoreApi* crl = refs().crl;
    // The CRL files leave the old place, then fill the new one.
    obj->crlInRam = old->crlInRam;
    if (crl) crl->flushCrls();
    obj->crlInRam = wanted;
    if (crl) crl->flushCrls();
    return message();
}

}  // namespace pki
