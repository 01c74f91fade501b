/*
 * Turns the asynchronous client into blocking calls, in layers that each add one resource. The
 * innermost waits on a given connection, the next makes and removes a connection on a given
 * runner, and the outermost starts a runner for one request. The overloads differ only in how much
 * of the answer they copy out. Outputs are written after the wait has succeeded, so an exception
 * from the wait leaves the caller's variables as they were.
 */
#include "http/httpClient_doRequest.h"

#include <stdexcept>

#include "runtime/stringUtil.h"

namespace {

// The entry is shared by count and read-only by now, so its fields are copied without a lock.
void copyOut(const refPtr<httpClient_RequestResponseEntry> &entry, std::string &version, int &status,
             httpClient_headerMap &headers, std::string &body)
{
    version = entry->version();
    status = entry->status();
    headers = entry->headers();
    body = entry->body();
}

} // namespace

// ---- on a connection ----------------------------------------------------------------

void httpClient_doRequest(refPtr<httpClient_Request> request, httpClient_Runner::connectionPtr connection,
                          std::string &version, int &status, httpClient_headerMap &headers, std::string &body)
{
    copyOut(request->waitForResponse(connection), version, status, headers, body);
}

void httpClient_doRequest(refPtr<httpClient_Request> request, httpClient_Runner::connectionPtr connection,
                          int &status, std::string &body)
{
    refPtr<httpClient_RequestResponseEntry> entry = request->waitForResponse(connection);
    status = entry->status();
    body = entry->body();
}

void httpClient_doRequest(refPtr<httpClient_Request> request, httpClient_Runner::connectionPtr connection,
                          std::string &body)
{
    // The temporary refPtr lives to the end of the full expression, which keeps the entry alive
    // while its body is copied.
    body = request->waitForResponse(connection)->body();
}

// ---- on a runner ----------------------------------------------------------------

refPtr<httpClient_RequestResponseEntry> httpClient_doRequest(refPtr<httpClient_Request> request,
                                                             httpClient_Runner &runner)
{
    // Resolved before a connection exists, so a name that cannot be resolved leaves nothing to
    // remove from the runner. The lookup blocks the calling thread, not the runner's.
    const httpClient_hostAddress host = httpClient_resolveAddress(request->host(), request->port());
    httpClient_Runner::connectionPtr connection = runner.createConnection(host);
    refPtr<httpClient_RequestResponseEntry> entry;
    // The connection was made for this request alone and has to leave the runner's list whether
    // the wait returns or throws. The rethrow passes the original error on to the caller.
    try {
        entry = request->waitForResponse(connection);
    } catch (...) {
        runner.removeConnection(connection);
        throw;
    }
    runner.removeConnection(connection);
    return entry;
}

void httpClient_doRequest(refPtr<httpClient_Request> request, httpClient_Runner &runner, std::string &version,
                          int &status, httpClient_headerMap &headers, std::string &body)
{
    copyOut(httpClient_doRequest(request, runner), version, status, headers, body);
}

void httpClient_doRequest(refPtr<httpClient_Request> request, httpClient_Runner &runner, int &status,
                          std::string &body)
{
    refPtr<httpClient_RequestResponseEntry> entry = httpClient_doRequest(request, runner);
    status = entry->status();
    body = entry->body();
}

void httpClient_doRequest(refPtr<httpClient_Request> request, httpClient_Runner &runner, std::string &body)
{
    body = httpClient_doRequest(request, runner)->body();
}

// ---- on a runner of its own ----------------------------------------------------------------

refPtr<httpClient_RequestResponseEntry> httpClient_doRequest(refPtr<httpClient_Request> request)
{
    // The runner's destructor stops and joins its thread on every path out.
    httpClient_Runner runner{httpClient_Runner::selectTiming()};
    // The returned pointer holds its own count, so the entry outlives the runner that is destroyed
    // on the way out.
    return httpClient_doRequest(request, runner);
}

void httpClient_doRequest(refPtr<httpClient_Request> request, std::string &version, int &status,
                          httpClient_headerMap &headers, std::string &body)
{
    copyOut(httpClient_doRequest(request), version, status, headers, body);
}

void httpClient_doRequest(refPtr<httpClient_Request> request, int &status, std::string &body)
{
    refPtr<httpClient_RequestResponseEntry> entry = httpClient_doRequest(request);
    status = entry->status();
    body = entry->body();
}

void httpClient_doRequest(refPtr<httpClient_Request> request, std::string &body)
{
    body = httpClient_doRequest(request)->body();
}

// Splits the text by hand. After the scheme, "host:8080/a?b=1" has its first slash at 9, giving
// the authority "host:8080", the path "/a?b=1", the host "host" and the port 8080.
void httpClient_requestUrl(const std::string &url, int &status, std::string &body)
{
    static const std::string scheme = "http://";
    // The match is case-sensitive, and a text shorter than the scheme fails it as well.
    if (url.compare(0, scheme.size(), scheme) != 0) {
        throw std::runtime_error("Not an http url");
    }
    std::string rest = url.substr(scheme.size());
    // A bare authority gets the root path, so the search for the slash below succeeds in either
    // case.
    if (rest.find('/') == std::string::npos) {
        rest += "/";
    }
    const size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    const std::string path = rest.substr(slash);
    std::string host = authority;
    int port = 80;
    const size_t colon = authority.find(':');
    if (colon != std::string::npos) {
        host = authority.substr(0, colon);
        port = stringUtil::atoi(authority.substr(colon + 1));
    }
    // Reached by a text such as ":80/x", where nothing stands before the colon.
    if (host.empty()) {
        throw std::runtime_error("Address is blank");
    }
    // This constructor leaves the method at its default, GET. The temporary refPtr gives the
    // request the holder that waitForResponse needs.
    httpClient_doRequest(refPtr<httpClient_Request>(new httpClient_Request(host, port, path)), status, body);
}
