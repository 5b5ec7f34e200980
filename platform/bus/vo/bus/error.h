// Requests and replies.  A request that takes an answer carries SYS_KIND 1
// and a SYS_REQUEST_ID; error replies are {SYS_RESULT 2, SYS_ERROR_CODE,
// SYS_ERROR_TEXT}.
#pragma once

#include <string>

#include "vo/bus/ids.h"
#include "vo/bus/message.h"

namespace vo {

// True for a request that takes an answer (SYS_KIND 1 with a request id).
bool isRequest(const message& msg);

message errorMsg(u32 code, const std::string& text = "");
// errorMsg(ERR_FAILED, text).
message failedMsg(const std::string& text);
// True when msg is an error (SYS_RESULT == 2); fills code and text if given.
bool isError(const message& msg, u32* code = nullptr, std::string* text = nullptr);
// The error text (empty when none).
std::string getError(const message& msg);
u32 getErrorCode(const message& msg);

// The no-reply marker {SYS_CTRL 0xffffffff}: a handler result that carries
// it is never sent (the reply went or will go by other means).
message noReply();
bool isNoReply(const message& msg);

}  // namespace vo
