#pragma once

#include <memory>

#include "platform/http/http.h"
#include "platform/http/server.h"
#include "platform/stop/stop_signal.h"

namespace ranvex::cmd {

// Sets the five cross-origin headers on every answer; an OPTIONS request is answered 204
// with no body before any route is looked up.
platform::http::Handler CORSMiddleware();
// A handler that throws: error "接口发生异常" with the field "err", answer status 200 with the
// thrown text as JSON (after whatever the handler wrote).
platform::http::Handler Recover();

// The engine of the process: request log, outer recovery, CORSMiddleware, Recover, the
// routes of InitRouters, then static files under "/static" from "web/static".
std::shared_ptr<platform::http::Engine> NewEngine();

// Builds and runs the HTTP server on options' address (all interfaces, port 8820 for the
// process) until `stop` fires, then closes it and waits for its threads. A server that
// cannot listen is logged at fatal level as "Start HTTP Server error", which ends the process.
void runServer(const platform::stop::StopSignal& stop, const platform::http::ServerOptions& options = {});

}  // namespace ranvex::cmd
