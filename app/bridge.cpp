#include "app/bridge.hpp"

#include "internal/wire/json_reader.hpp"
#include "internal/wire/json_writer.hpp"

namespace app {
namespace {

std::string textJson(std::string_view text) {
  std::string out;
  wire::appendJsonString(out, text);
  return out;
}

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

wire::Result<std::string> noResult(const wire::Status& status) {
  if (!status) return std::unexpected(status.error());
  return std::string("null");
}

// Wraps a handler with the check of its arguments' count and types.
enum class Arg { kText, kSettings };

BridgeHandler checked(
    std::string name, std::vector<Arg> params,
    std::function<wire::Result<std::string>(App&, const boost::json::array&)> run) {
  return [name = std::move(name), params = std::move(params), run = std::move(run)](
             App& app, const boost::json::array& args) -> wire::Result<std::string> {
    if (args.size() != params.size()) {
      return wire::fail("glimmerdock: " + name + " takes " + std::to_string(params.size()) +
                        " argument" + (params.size() == 1 ? "" : "s") + ", got " +
                        std::to_string(args.size()));
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      const bool ok = params[i] == Arg::kText ? args[i].is_string() : args[i].is_object();
      if (!ok) {
        return wire::fail("glimmerdock: argument " + std::to_string(i + 1) + " of " + name +
                          " must be " + (params[i] == Arg::kText ? "text" : "a settings object"));
      }
    }
    return run(app, args);
  };
}

std::string argText(const boost::json::array& args, std::size_t i) {
  const auto& text = args[i].get_string();
  return std::string(text.data(), text.size());
}

std::map<std::string, BridgeHandler, std::less<>> makeTable() {
  std::map<std::string, BridgeHandler, std::less<>> table;
  const auto add = [&table](std::string name, std::vector<Arg> params, auto run) {
    table.emplace(name, checked(name, std::move(params), run));
  };
  add("AcceptPendingPhoto", {Arg::kText}, [](App& app, const boost::json::array& args) {
    return noResult(app.AcceptPendingPhoto(argText(args, 0)));
  });
  add("CancelPairing", {}, [](App& app, const boost::json::array&) {
    app.CancelPairing();
    return wire::Result<std::string>("null");
  });
  add("ChooseDestinationFolder", {}, [](App& app, const boost::json::array&) {
    auto folder = app.ChooseDestinationFolder();
    if (!folder) return wire::Result<std::string>(std::unexpected(folder.error()));
    return wire::Result<std::string>(textJson(*folder));
  });
  add("GetConnectionStatus", {}, [](App& app, const boost::json::array&) {
    return wire::Result<std::string>(app.GetConnectionStatus() ? "true" : "false");
  });
  add("GetDefaultDeviceName", {}, [](App& app, const boost::json::array&) {
    return wire::Result<std::string>(textJson(app.GetDefaultDeviceName()));
  });
  add("GetReceiverID", {}, [](App& app, const boost::json::array&) {
    return wire::Result<std::string>(textJson(app.GetReceiverID()));
  });
  add("GetSettings", {}, [](App& app, const boost::json::array&) {
    wire::JsonWriter json;
    store::writeJson(json, app.GetSettings());
    return wire::Result<std::string>(json.take());
  });
  add("ListDevices", {}, [](App& app, const boost::json::array&) {
    return wire::Result<std::string>(
        arrayJson(app.ListDevices(), [](const DeviceInfo& d) { return toJson(d); }));
  });
  add("ListPendingPhotos", {}, [](App& app, const boost::json::array&) {
    return wire::Result<std::string>(
        arrayJson(app.ListPendingPhotos(), [](const PendingPhotoInfo& p) { return toJson(p); }));
  });
  add("ListTransferLog", {}, [](App& app, const boost::json::array&) {
    return wire::Result<std::string>(
        arrayJson(app.ListTransferLog(), [](const store::LogEntry& entry) {
          wire::JsonWriter json;
          store::writeJson(json, entry);
          return json.take();
        }));
  });
  add("RejectPendingPhoto", {Arg::kText}, [](App& app, const boost::json::array& args) {
    return noResult(app.RejectPendingPhoto(argText(args, 0)));
  });
  add("RemoveDevice", {Arg::kText}, [](App& app, const boost::json::array& args) {
    return noResult(app.RemoveDevice(argText(args, 0)));
  });
  add("SetSettings", {Arg::kSettings}, [](App& app, const boost::json::array& args) {
    store::Settings settings;
    if (auto read = store::readJson(args[0], "settings", settings); !read) {
      return wire::Result<std::string>(std::unexpected(read.error()));
    }
    return noResult(app.SetSettings(settings));
  });
  add("StartPairing", {Arg::kText}, [](App& app, const boost::json::array& args) {
    auto info = app.StartPairing(argText(args, 0));
    if (!info) return wire::Result<std::string>(std::unexpected(info.error()));
    return wire::Result<std::string>(toJson(*info));
  });
  return table;
}

}  // namespace

const std::map<std::string, BridgeHandler, std::less<>>& bridgeMethods() {
  static const auto table = makeTable();
  return table;
}

wire::Result<std::string> callBridge(App& app, std::string_view method,
                                     const boost::json::array& args) {
  const auto& table = bridgeMethods();
  auto found = table.find(method);
  if (found == table.end()) {
    return wire::fail("glimmerdock: no bound method named " + textJson(method));
  }
  return found->second(app, args);
}

const std::vector<std::string_view>& bridgeEvents() {
  static const std::vector<std::string_view> events = {
      "relay:status",        "photo:pending",     "photo:received", "log:appended",
      "pairing:peer_joined", "pairing:peer_left", "pairing:paired", "pairing:error"};
  return events;
}

}  // namespace app
