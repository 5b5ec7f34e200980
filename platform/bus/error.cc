/*
 * Builds and tests the marker messages handlers answer with: errors, and the note that no reply is
 * due. Getters read absent fields as 0 or empty text, so they work on other messages too, but only
 * isError() tells whether one is an error.
 */
#include "vo/bus/error.h"

namespace vo {

bool isRequest(const message& msg) {
    return msg.get<u32>(SYS_KIND, 0) == KIND_REQUEST && msg.has<u32>(SYS_REQUEST_ID);
}

message errorMsg(u32 code, const std::string& text) {
    message m;
    m.insert<u32>(SYS_RESULT, RESULT_ERROR);
    m.insert<u32>(SYS_ERROR_CODE, code);
    m.insert<std::string>(SYS_ERROR_TEXT, text);
    return m;
}

message failedMsg(const std::string& text) { return errorMsg(ERR_FAILED, text); }

// The outputs may be null and stay untouched when msg is no error.
bool isError(const message& msg, u32* code, std::string* text) {
    if (msg.get<u32>(SYS_RESULT, 0) != RESULT_ERROR) return false;
    if (code) *code = msg.get<u32>(SYS_ERROR_CODE, 0);
    if (text) *text = msg.get<std::string>(SYS_ERROR_TEXT, "");
    return true;
}

std::string getError(const message& msg) { return msg.get<std::string>(SYS_ERROR_TEXT, ""); }

u32 getErrorCode(const message& msg) { return msg.get<u32>(SYS_ERROR_CODE, 0); }

message noReply() {
    message m;
    m.insert<u32>(SYS_CTRL, CTRL_NO_REPLY);
    return m;
}

bool isNoReply(const message& msg) { return msg.get<u32>(SYS_CTRL, 0) == CTRL_NO_REPLY; }

}  // namespace vo
