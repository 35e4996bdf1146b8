#pragma once
// Support access, the last phase of both steps when the build has a relay:
// the tunnel with the step's forwards plus one to a live copy of the output
// log, until the action's context ends.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/actions.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_server.h"
#include "base/settings.h"
#include "base/site.h"

// Fails at once when the relay configuration or the report server cannot
// be set up; otherwise returns success once ctx has ended.
Status supportAccess(const Context& ctx, const Access& access, const Site& site,
                     std::vector<Forward> forwards, const Settings& settings);

// The tunnel's failure `why` as one sentence for the person on site;
// `wasUp`: support has been connected and is not again yet.
std::string retryReason(const Error& why, bool wasUp);

// Serves the output log as plain text to any request on 127.0.0.1, on a
// thread of its own, from start() until dropped.
class ReportServer {
 public:
  static Result<std::unique_ptr<ReportServer>> start();
  // Closes the listener and every connection, and joins the thread.
  ~ReportServer();
  // ip:port
  const std::string& address() const { return address_; }

 private:
  ReportServer();

  HttpServer server_;
  std::string address_;
  std::thread thread_;
};
