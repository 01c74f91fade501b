/*
 * Builds log records and stamps each with the local time of its construction, so a line shows when
 * it was created, not when it was written. Text records carry a single msg field. Control records
 * carry no fields and are told apart by the numbers 0 to 3, which cannot collide with the letter
 * codes.
 */
#include "runtime/message.h"

#include <ctime>

namespace Zorvek_logger {

namespace {

uniString::utf8 localTimeNow() {
    const time_t now = ::time(nullptr);
    struct tm parts {};
    char buf[255] = {0};
    // If the conversion fails, the zeroed buffer yields an empty time text.
    if (::localtime_r(&now, &parts) != nullptr) {
        ::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &parts);
    }
    return uniString::utf8(buf);
}

message textMessage(int type, const uniString::utf8 &text) {
    message::fields_t fields;
    fields[uniString::utf8("msg")] = text;
    return message(type, fields);
}

} // namespace

message::message(int type, const fields_t &fields) : m_type(type), m_time(localTimeNow()), m_fields(fields) {}

message debugMessage(const uniString::utf8 &text) { return textMessage('D', text); }
message errorMessage(const uniString::utf8 &text) { return textMessage('E', text); }
message warningMessage(const uniString::utf8 &text) { return textMessage('W', text); }
message infoMessage(const uniString::utf8 &text) { return textMessage('I', text); }
message rotateMessage() { return message(1, message::fields_t()); }
message releaseMessage() { return message(2, message::fields_t()); }
message appendHeldMessage() { return message(3, message::fields_t()); }
message stopMessage() { return message(0, message::fields_t()); }

} // namespace Zorvek_logger
