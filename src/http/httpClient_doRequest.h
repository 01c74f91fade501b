#pragma once
// Blocking requests on top of the asynchronous client. The calling thread
// sleeps on the request's response event while a runner thread does the
// network work. Never call these from a callback running on the runner they
// use: they add and remove connections, which takes that runner's locks.
//
// Three levels: on a given connection, on a given runner (a connection for
// the request's host is made and removed again around the wait), or on a
// runner of its own started and stopped for the one request. Every failure
// arrives as std::runtime_error.

#include <map>
#include <string>

#include "http/httpClient_Request.h"
#include "http/httpClient_RequestResponseEntry.h"
#include "http/httpClient_Runner.h"
#include "http/refPtr.h"

typedef std::map<std::string, std::string> httpClient_headerMap;

// On a connection.
void httpClient_doRequest(refPtr<httpClient_Request> request, httpClient_Runner::connectionPtr connection,
                          std::string &version, int &status, httpClient_headerMap &headers, std::string &body);
void httpClient_doRequest(refPtr<httpClient_Request> request, httpClient_Runner::connectionPtr connection,
                          int &status, std::string &body);
void httpClient_doRequest(refPtr<httpClient_Request> request, httpClient_Runner::connectionPtr connection,
                          std::string &body);

// On a runner.
refPtr<httpClient_RequestResponseEntry> httpClient_doRequest(refPtr<httpClient_Request> request,
                                                             httpClient_Runner &runner);
void httpClient_doRequest(refPtr<httpClient_Request> request, httpClient_Runner &runner, std::string &version,
                          int &status, httpClient_headerMap &headers, std::string &body);
void httpClient_doRequest(refPtr<httpClient_Request> request, httpClient_Runner &runner, int &status,
                          std::string &body);
void httpClient_doRequest(refPtr<httpClient_Request> request, httpClient_Runner &runner, std::string &body);

// On a runner of its own, with the default select timing.
refPtr<httpClient_RequestResponseEntry> httpClient_doRequest(refPtr<httpClient_Request> request);
void httpClient_doRequest(refPtr<httpClient_Request> request, std::string &version, int &status,
                          httpClient_headerMap &headers, std::string &body);
void httpClient_doRequest(refPtr<httpClient_Request> request, int &status, std::string &body);
void httpClient_doRequest(refPtr<httpClient_Request> request, std::string &body);

// A GET of a plain "http://host[:port][/path]" text on a runner of its own.
// Everything after the authority, a "?" included, is sent as the path.
void httpClient_requestUrl(const std::string &url, int &status, std::string &body);
