// When a photo was taken, as RFC 3339 text: EXIF DateTimeOriginal with the
// zone of OffsetTimeOriginal, else with this phone's own offset at that
// moment; without EXIF, the file's modification time.
import exifr from "exifr/dist/lite.esm.mjs";

const pad = (n, width = 2) => String(n).padStart(width, "0");

function offsetText(minutesEast) {
  const sign = minutesEast < 0 ? "-" : "+";
  const abs = Math.abs(minutesEast);
  return `${sign}${pad(Math.floor(abs / 60))}:${pad(abs % 60)}`;
}

// A local time of this phone, with the offset in force at that time.
export function localRfc3339(date) {
  return (
    `${pad(date.getFullYear(), 4)}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}` +
    `T${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}` +
    offsetText(-date.getTimezoneOffset())
  );
}

// EXIF writes "YYYY:MM:DD HH:MM:SS" and "+HH:MM".
export function exifToRfc3339(dateTime, offset) {
  const m = /^(\d{4}):(\d{2}):(\d{2})[ T](\d{2}):(\d{2}):(\d{2})/.exec(String(dateTime ?? "").trim());
  if (!m) return null;
  const [, y, mo, d, h, mi, s] = m;
  const zone = /^[+-]\d{2}:\d{2}$/.test(String(offset ?? "").trim()) ? String(offset).trim() : null;
  if (zone) return `${y}-${mo}-${d}T${h}:${mi}:${s}${zone}`;
  const local = new Date(+y, +mo - 1, +d, +h, +mi, +s);
  if (Number.isNaN(local.getTime())) return null;
  return `${y}-${mo}-${d}T${h}:${mi}:${s}${offsetText(-local.getTimezoneOffset())}`;
}

export async function captureTime(file) {
  try {
    // Only the EXIF block, raw: a revived date would lose the zone.
    const tags = await exifr.parse(file, {
      ifd0: false,
      gps: false,
      exif: ["DateTimeOriginal", "OffsetTimeOriginal"],
      reviveValues: false,
      translateValues: false,
    });
    const fromExif = tags && exifToRfc3339(tags.DateTimeOriginal, tags.OffsetTimeOriginal);
    if (fromExif) return fromExif;
  } catch {
    // Not a format exifr reads, or no EXIF: the file's own time will do.
  }
  return localRfc3339(new Date(file.lastModified || Date.now()));
}
