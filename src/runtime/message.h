#pragma once

#include <map>

#include "runtime/uniString.h"

namespace Zorvek_logger {

// One log record, copied by value: a type ('D' debug, 'E' error, 'W' warning,
// 'I' information; 0 stops the logger thread, 1 rotates the log files, 2
// releases the log files that hold their lines until then, rotating them
// first, 3 releases them without rotating, the lines added at the end), the
// local time it was built at ("%Y-%m-%d %H:%M:%S") and its text fields, which
// normally hold only "msg".
class message {
public:
    typedef std::map<uniString::utf8, uniString::utf8> fields_t;

    message(int type, const fields_t &fields);

    int type() const { return m_type; }
    const uniString::utf8 &time() const { return m_time; }
    const fields_t &fields() const { return m_fields; }
    bool isStop() const { return m_type == 0; }
    bool isRotate() const { return m_type == 1; }
    bool isRelease() const { return m_type == 2 || m_type == 3; }
    bool releaseRotates() const { return m_type == 2; }

private:
    int m_type;
    uniString::utf8 m_time;
    fields_t m_fields;
};

message debugMessage(const uniString::utf8 &text);
message errorMessage(const uniString::utf8 &text);
message warningMessage(const uniString::utf8 &text);
message infoMessage(const uniString::utf8 &text);
message rotateMessage();
message releaseMessage();
message appendHeldMessage();
message stopMessage();

} // namespace Zorvek_logger
