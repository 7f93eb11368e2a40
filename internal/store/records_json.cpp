#include "internal/store/store.hpp"
#include "internal/base/text.hpp"
#include "internal/wire/base64.hpp"

namespace store {

void writeJson(wire::JsonWriter& out, const Settings& settings) {
  out.beginObject();
  out.key("destinationFolder").string(settings.DestinationFolder);
  out.key("confirmMode").string(settings.ConfirmMode);
  out.key("relayAddress").string(settings.RelayAddress);
  out.endObject();
}

void writeJson(wire::JsonWriter& out, const Device& device) {
  out.beginObject();
  out.key("id").string(device.ID);
  out.key("name").string(device.Name);
  out.key("sharedSecret").string(wire::base64Encode(device.SharedSecret));
  out.key("pairedAt").string(base::formatRfc3339(device.PairedAt));
  // Left out when empty, so devices paired without it, and the files of
  // earlier versions, keep their form.
  if (!device.Sealing.empty()) out.key("sealing").string(device.Sealing);
  out.endObject();
}

void writeJson(wire::JsonWriter& out, const LogEntry& entry) {
  out.beginObject();
  out.key("id").string(entry.ID);
  out.key("deviceName").string(entry.DeviceName);
  out.key("filename").string(entry.Filename);
  out.key("size").integer(entry.Size);
  out.key("receivedAt").string(base::formatRfc3339(entry.ReceivedAt));
  out.key("status").string(entry.Status);
  // Left out when empty, so entries of frames nobody could open, and the
  // files of earlier versions, keep their form.
  if (!entry.DeviceID.empty()) out.key("deviceId").string(entry.DeviceID);
  if (!entry.Nonce.empty()) out.key("nonce").string(entry.Nonce);
  if (!entry.SavedName.empty()) out.key("savedName").string(entry.SavedName);
  out.endObject();
}

base::Status readJson(const wire::JsonValue& value, const std::string& path, Settings& out) {
  return wire::readObject(value, path,
                          {wire::jsonField("destinationFolder", out.DestinationFolder),
                           wire::jsonField("confirmMode", out.ConfirmMode),
                           wire::jsonField("relayAddress", out.RelayAddress)});
}

base::Status readJson(const wire::JsonValue& value, const std::string& path, Device& out) {
  auto read = wire::readObject(
      value, path,
      {wire::jsonField("id", out.ID), wire::jsonField("name", out.Name),
       wire::jsonField("sharedSecret", out.SharedSecret), wire::jsonField("pairedAt", out.PairedAt),
       wire::jsonField("sealing", out.Sealing)});
  // Held to the limit of a name from a phone, whatever wrote the file.
  base::shortenAtCharBoundary(out.Name, base::kMaxNameBytes);
  return read;
}

base::Status readJson(const wire::JsonValue& value, const std::string& path, LogEntry& out) {
  auto read = wire::readObject(
      value, path,
      {wire::jsonField("id", out.ID), wire::jsonField("deviceName", out.DeviceName),
       wire::jsonField("filename", out.Filename), wire::jsonField("size", out.Size),
       wire::jsonField("receivedAt", out.ReceivedAt), wire::jsonField("status", out.Status),
       wire::jsonField("deviceId", out.DeviceID), wire::jsonField("nonce", out.Nonce),
       wire::jsonField("savedName", out.SavedName)});
  if (!read) return read;
  // The names come from photo headers, which are cut to this as they are
  // read; the file's own are held to it too, whatever wrote the file.
  base::shortenAtCharBoundary(out.DeviceName, base::kMaxNameBytes);
  base::shortenAtCharBoundary(out.Filename, base::kMaxNameBytes);
  return read;
}

}  // namespace store
