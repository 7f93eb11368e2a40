// glimmerdock-headless: the Glimmerdock back end without a window. It starts
// exactly as the desktop app does (same data folder, receiver and
// notifications) and speaks JSON lines:
//   in:  {"id":1,"method":"GetSettings","args":[]}
//   out: {"id":1,"result":{...}} or {"id":1,"error":"text"}
//        {"event":"relay:status","payload":[true]}
// Each request runs on a thread of its own, so replies may come out of order.
// End of input waits for the requests under way, then ends with status 0.
// Like the window it runs once per data folder: when another instance holds
// the folder it prints "glimmerdock: already running for DIR" on standard
// error and ends with status 1.

#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "app/bridge.hpp"
#include "app/instance_lock.hpp"
#include "internal/wire/json_reader.hpp"
#include "internal/wire/json_writer.hpp"

namespace {

std::mutex outputMu;

void writeLine(const std::string& line) {
  std::lock_guard lock(outputMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string errorReply(const std::string& id, const std::string& text) {
  std::string line = "{\"id\":" + id + ",\"error\":";
  wire::appendJsonString(line, text);
  return line + "}";
}

struct Request {
  std::string id = "null";  // the request's id as JSON
  std::string method;
  boost::json::array args;
};

wire::Result<Request> parseRequest(const std::string& line) {
  auto value = wire::parseJson(line);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return wire::fail("glimmerdock: a request must be a JSON object");
  const auto& object = value->get_object();
  Request request;
  const auto* id = object.if_contains("id");
  if (id == nullptr || !id->is_number()) {
    return wire::fail("glimmerdock: a request needs a numeric \"id\"");
  }
  request.id = boost::json::serialize(*id);
  const auto* method = object.if_contains("method");
  if (method == nullptr || !method->is_string()) {
    return wire::fail("glimmerdock: a request needs a \"method\" text");
  }
  request.method = std::string(method->get_string());
  if (const auto* args = object.if_contains("args"); args != nullptr && !args->is_null()) {
    if (!args->is_array()) return wire::fail("glimmerdock: \"args\" must be an array");
    request.args = args->get_array();
  }
  return request;
}

// Counts requests under way so the end of input can wait for them.
struct InFlight {
  std::mutex mu;  // guards count
  std::condition_variable idle;
  int count = 0;
};

}  // namespace

int main() {
  // Held until the process ends (the system lets it go at _exit, too).
  auto instance = app::claimInstance(app::InstanceKind::Headless, nullptr);
  if (!instance) return instance.error();
  app::Host host;
  host.emit = [](std::string_view event, std::optional<std::string> payload) {
    std::string line = "{\"event\":";
    wire::appendJsonString(line, event);
    line += ",\"payload\":[";
    if (payload) line += *payload;
    line += "]}";
    writeLine(line);
  };
  host.chooseFolder = [] { return wire::Result<std::string>(std::string()); };

  // The app lives until the process ends, as in the window.
  auto* application = new app::App(std::move(host));
  auto context = std::make_shared<relayclient::Context>();
  std::thread([application, context] { application->startup(context); }).detach();

  InFlight inFlight;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto request = parseRequest(line);
    if (!request) {
      writeLine(errorReply("null", request.error().message));
      continue;
    }
    {
      std::lock_guard lock(inFlight.mu);
      ++inFlight.count;
    }
    std::thread([application, &inFlight, request = std::move(*request)] {
      auto result = app::callBridge(*application, request.method, request.args);
      writeLine(result ? "{\"id\":" + request.id + ",\"result\":" + *result + "}"
                       : errorReply(request.id, result.error().message));
      std::lock_guard lock(inFlight.mu);
      if (--inFlight.count == 0) inFlight.idle.notify_all();
    }).detach();
  }
  std::unique_lock lock(inFlight.mu);
  inFlight.idle.wait(lock, [&] { return inFlight.count == 0; });
  application->flushStore();
  std::fflush(stdout);
  // The receiver and pairing threads run for the life of the process; leave
  // without tearing them down.
  ::_exit(0);
}
