/*
 * Dispatches the page's JSON calls to the App by method name. BridgeCalls::handle reads a request
 * text, counts it as in flight and posts it to the pool, where the BridgeCall given at
 * construction runs it. callBridge finds the method in a table built once, whose entries check the
 * arguments before they touch the App and turn the outcome into JSON text. That text goes through
 * `done` into bridgeReply and out by `reply`. The in-flight count falls only after `reply` has
 * returned, and waitIdle relies on that order.
 */
#include "app/bridge.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "internal/wire/base64.hpp"
#include "internal/wire/json_reader.hpp"
#include "internal/wire/json_writer.hpp"

namespace app {
namespace {

// Gives the text as a quoted JSON string, because bridgeReply copies a result into its message
// unescaped.
std::string textJson(std::string_view text) {
  std::string out;
  wire::appendJsonString(out, text);
  return out;
}

// Joins the items' JSON with commas; `write` must return one whole JSON value for each. No items
// give [], and items written as 1 and 2 give [1,2].
template <class T, class Write>
std::string arrayJson(const std::vector<T>& items, Write write) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += write(items[i]);
  }
  out += ']';
  return out;
}

// Success without a value becomes JSON null, so the reply still has a valid "result".
base::Result<std::string> noResult(const base::Status& status) {
  if (!status) return std::unexpected(status.error());
  return std::string("null");
}

// Wraps a handler with the check of its arguments' count and types.
enum class Arg { kText, kNumber, kSettings };

// Checks the kind alone. Negative and fractional numbers pass here and are dealt with by argSize;
// the members of a settings object are left to store::readJson.
bool fits(Arg param, const boost::json::value& arg) {
  switch (param) {
    case Arg::kText:
      return arg.is_string();
    case Arg::kNumber:
      return arg.is_number();
    case Arg::kSettings:
      return arg.is_object();
  }
  return false;
}

// The words that complete the "must be ..." refusal in checked().
const char* described(Arg param) {
  switch (param) {
    case Arg::kText:
      return "text";
    case Arg::kNumber:
      return "a number";
    case Arg::kSettings:
      return "a settings object";
  }
  return "";
}

BridgeHandler checked(std::string name, std::vector<Arg> params, BridgeHandler run) {
  return [name = std::move(name), params = std::move(params), run = std::move(run)](
             App& app, const boost::json::array& args, BridgeDone done) {
    // The count is compared first, so args[i] below stays in range and `run` may index its
    // arguments without checks. SetSettings called with an empty array answers "SetSettings takes
    // 1 argument, got 0".
    if (args.size() != params.size()) {
      return done(base::fail("glimmerdock: " + name + " takes " + std::to_string(params.size()) +
                             " argument" + (params.size() == 1 ? "" : "s") + ", got " +
                             std::to_string(args.size())));
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (!fits(params[i], args[i])) {
        // Positions count from 1 in the message: a text as the size gives "argument 2 of
        // GetPhotoPreview must be a number".
        return done(base::fail("glimmerdock: argument " + std::to_string(i + 1) + " of " + name +
                               " must be " + described(params[i])));
      }
    }
    run(app, args, std::move(done));
  };
}

// Needs args[i] to be a string, which Arg::kText in the method's parameter list ensures. The copy
// may outlive the argument array.
std::string argText(const boost::json::array& args, std::size_t i) {
  const auto& text = args[i].get_string();
  return std::string(text.data(), text.size());
}

// A number argument as a size in pixels: fractions cut off, and kept within
// what an int holds (the preview bounds it further).
int argSize(const boost::json::array& args, std::size_t i) {
  const double n = args[i].to_number<double>();
  // Written as a negation so that NaN, which fails every comparison, gives 0 just as a negative
  // number does.
  if (!(n >= 0)) return 0;
  // The bound comes before the cast because converting a double outside int's range is undefined.
  // 640.9 gives 640, and 2e9 or infinity gives 1000000.
  return n > 1e6 ? 1000000 : static_cast<int>(n);
}

// JSON cannot carry raw bytes, so the picture goes as base64, which makes 4 characters of every 3
// bytes.
std::string previewJson(const preview::Preview& picture) {
  wire::JsonWriter json;
  json.beginObject()
      .key("mimeType")
      .string(picture.MimeType)
      .key("width")
      .integer(picture.Width)
      .key("height")
      .integer(picture.Height)
      .key("dataBase64")
      .string(wire::base64Encode(picture.Bytes))
      .endObject();
  return json.take();
}

// Builds the name table. std::less<> lets callBridge look up a string_view without making a string
// of it. emplace keeps the first entry of a name, so a second one with the same name would be
// ignored.
std::map<std::string, BridgeHandler, std::less<>> makeTable() {
  std::map<std::string, BridgeHandler, std::less<>> table;
  // A method that has its outcome when it returns.
  const auto add = [&table](std::string name, std::vector<Arg> params, auto run) {
    table.emplace(name, checked(name, std::move(params),
                                [run](App& app, const boost::json::array& args, BridgeDone done) {
                                  // Value and error both come back as one Result, so `done` runs
                                  // once, on the calling thread, before the handler returns.
                                  done(run(app, args));
                                }));
  };
  // A method that calls `done` itself, maybe later.
  const auto addAsync = [&table](std::string name, std::vector<Arg> params, BridgeHandler run) {
    table.emplace(name, checked(name, std::move(params), std::move(run)));
  };
  add("AcceptPendingPhoto", {Arg::kText}, [](App& app, const boost::json::array& args) {
    return noResult(app.AcceptPendingPhoto(argText(args, 0)));
  });
  add("CancelPairing", {}, [](App& app, const boost::json::array&) {
    app.CancelPairing();
    return base::Result<std::string>("null");
  });
  // The dialog waits for the user: no pool thread waits with it.
  addAsync("ChooseDestinationFolder", {}, [](App& app, const boost::json::array&, BridgeDone done) {
    // The handler returns at once, but a call that came through handle() stays counted until this
    // callback has run, so waitIdle waits for the dialog's answer too.
    app.ChooseDestinationFolder([done = std::move(done)](base::Result<std::string> folder) {
      if (!folder) return done(std::unexpected(folder.error()));
      done(textJson(*folder));
    });
  });
  add("GetConnectionStatus", {}, [](App& app, const boost::json::array&) {
    return base::Result<std::string>(app.GetConnectionStatus() ? "true" : "false");
  });
  // Made on the previews executor, at the lowest priority: no pool thread
  // waits for it.
  addAsync("GetPhotoPreview", {Arg::kText, Arg::kNumber},
           [](App& app, const boost::json::array& args, BridgeDone done) {
             // Both arguments are taken out of `args` before the handler returns: the array
             // belongs to the pool task and goes away with it, while the preview may be made
             // later.
             app.GetPhotoPreviewAsync(argText(args, 0), argSize(args, 1),
                                      [done = std::move(done)](base::Result<preview::Preview> made) {
                                        if (!made) return done(std::unexpected(made.error()));
                                        done(previewJson(*made));
                                      });
           });
  add("GetRelayState", {}, [](App& app, const boost::json::array&) {
    return base::Result<std::string>(toJson(app.GetRelayState()));
  });
  add("GetDefaultDeviceName", {}, [](App& app, const boost::json::array&) {
    return base::Result<std::string>(textJson(app.GetDefaultDeviceName()));
  });
  add("GetReceiverID", {}, [](App& app, const boost::json::array&) {
    return base::Result<std::string>(textJson(app.GetReceiverID()));
  });
  add("GetSettings", {}, [](App& app, const boost::json::array&) {
    wire::JsonWriter json;
    store::writeJson(json, app.GetSettings());
    return base::Result<std::string>(json.take());
  });
  add("ListDevices", {}, [](App& app, const boost::json::array&) {
    return base::Result<std::string>(
        arrayJson(app.ListDevices(), [](const DeviceInfo& d) { return toJson(d); }));
  });
  add("ListPendingPhotos", {}, [](App& app, const boost::json::array&) {
    return base::Result<std::string>(
        arrayJson(app.ListPendingPhotos(), [](const PendingPhotoInfo& p) { return toJson(p); }));
  });
  add("ListTransferLog", {}, [](App& app, const boost::json::array&) {
    return base::Result<std::string>(
        arrayJson(app.ListTransferLog(), [](const store::LogEntry& entry) {
          wire::JsonWriter json;
          store::writeJson(json, entry);
          return json.take();
        }));
  });
  add("OpenPhoto", {Arg::kText}, [](App& app, const boost::json::array& args) {
    return noResult(app.OpenPhoto(argText(args, 0)));
  });
  add("ShowPhotoInFolder", {Arg::kText}, [](App& app, const boost::json::array& args) {
    return noResult(app.ShowPhotoInFolder(argText(args, 0)));
  });
  add("RejectPendingPhoto", {Arg::kText}, [](App& app, const boost::json::array& args) {
    return noResult(app.RejectPendingPhoto(argText(args, 0)));
  });
  add("RemoveDevice", {Arg::kText}, [](App& app, const boost::json::array& args) {
    return noResult(app.RemoveDevice(argText(args, 0)));
  });
  add("SetSettings", {Arg::kSettings}, [](App& app, const boost::json::array& args) {
    store::Settings settings;
    // A settings object that cannot be read returns here, before SetSettings is called, so the
    // App's settings stay as they were.
    if (auto read = store::readJson(args[0], "settings", settings); !read) {
      return base::Result<std::string>(std::unexpected(read.error()));
    }
    return noResult(app.SetSettings(settings));
  });
  // The dial (up to ten seconds) runs on the network thread: no pool thread
  // waits with it.
  addAsync("StartPairing", {Arg::kText}, [](App& app, const boost::json::array& args,
                                            BridgeDone done) {
    // `done` moves into the callback, which passes on either the dial's error or the pairing's
    // JSON.
    app.StartPairing(argText(args, 0), [done = std::move(done)](base::Result<PairingInfo> info) {
      if (!info) return done(std::unexpected(info.error()));
      done(toJson(*info));
    });
  });
  return table;
}

}  // namespace

const std::map<std::string, BridgeHandler, std::less<>>& bridgeMethods() {
  // Built on the first call; C++ makes that initialisation thread-safe. The table is constant
  // afterwards, so both pool threads can search it without a lock.
  static const auto table = makeTable();
  return table;
}

void callBridge(App& app, std::string_view method, const boost::json::array& args,
                BridgeDone done) {
  const auto& table = bridgeMethods();
  auto found = table.find(method);
  if (found == table.end()) {
    // The name comes from the request and may hold quotes or control characters, so it is escaped
    // before it goes into the message.
    return done(base::fail("glimmerdock: no bound method named " + textJson(method)));
  }
  found->second(app, args, std::move(done));
}

// Two threads for every call of the page and the start-up. Each call runs as
// a task of its own, with no time limit, and calls answer in any order; two
// run at once and the others queue. So a method must not wait on a
// pool thread for something slow: one that waits for the user (the folder
// dialog, ChooseDestinationFolder) or for the network (StartPairing's dial)
// completes through its `done` callback instead.
BridgeCalls::BridgeCalls(BridgeCall call)
    : call_(std::move(call)), pool_(std::make_unique<boost::asio::thread_pool>(2)) {}

// join also lets queued tasks finish. It does not wait for methods that complete later from
// another thread; their completions hold the in-flight state themselves.
BridgeCalls::~BridgeCalls() { pool_->join(); }

void BridgeCalls::post(std::function<void()> task) { boost::asio::post(*pool_, std::move(task)); }

void BridgeCalls::handle(std::string_view text, std::function<void(std::string message)> reply) {
  auto request = readBridgeRequest(text);
  // Answered on the calling thread, before anything is counted, so the count needs no undoing.
  if (!request) return reply(bridgeRefusal(request.error()));
  {
    // Counted before the task is posted, so that a waitIdle straight after handle() sees the call
    // even if no pool thread has begun it.
    base::MutexLock lock(inFlight_->mu);
    ++inFlight_->count;
  }
  // Captures the shared in-flight state and not `this`, because the completion may run after the
  // BridgeCalls is gone.
  BridgeDone done = [id = request->ID, reply = std::move(reply),
                     inFlight = inFlight_](base::Result<std::string> result) {
    reply(bridgeReply(id, result));
    bool idle = false;
    {
      base::MutexLock lock(inFlight->mu);
      // With two calls under way the first completion leaves 1 and wakes nobody; the second leaves
      // 0 and wakes the waiters.
      idle = --inFlight->count == 0;
    }
    if (idle) inFlight->idle.notifyAll();
  };
  // The task owns the request, so the method name and arguments last until `call` returns.
  // `mutable` allows `done` to be moved out.
  post([call = call_, request = std::move(*request), done = std::move(done)]() mutable {
    call(request.Method, request.Args, std::move(done));
  });
}

// Counts calls made through handle(), not tasks given to post(). A call must not wait here before
// its own `done` has run, as it would be waiting for itself. The loop tests the count again after
// each wake-up, which may be spurious or overtaken by a new call.
void BridgeCalls::waitIdle() {
  InFlight& inFlight = *inFlight_;
  base::MutexLock lock(inFlight.mu);
  while (inFlight.count != 0) inFlight.idle.wait(inFlight.mu);
}

}  // namespace app
