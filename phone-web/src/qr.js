// Reading a pairing QR code from a still image or from the camera. The
// browser's own BarcodeDetector is used where it reads QR codes (Safari and
// Chrome on phones); jsQR, in plain JavaScript, everywhere else.
import jsQR from "jsqr";

const utf8 = new TextDecoder();
let nativeDetector;

async function detector() {
  if (nativeDetector !== undefined) return nativeDetector;
  nativeDetector = null;
  try {
    if ("BarcodeDetector" in globalThis) {
      const formats = await globalThis.BarcodeDetector.getSupportedFormats();
      if (formats.includes("qr_code")) nativeDetector = new globalThis.BarcodeDetector({ formats: ["qr_code"] });
    }
  } catch {
    nativeDetector = null;
  }
  return nativeDetector;
}

function readCanvas(context, width, height) {
  const image = context.getImageData(0, 0, width, height);
  const code = jsQR(image.data, width, height, { inversionAttempts: "attemptBoth" });
  // The payload is UTF-8 text in byte mode; jsQR's own text decoding is not.
  return code ? utf8.decode(new Uint8Array(code.binaryData)) : null;
}

// Draws `source` at most `maxSide` pixels on its longer side and reads it.
function readScaled(source, width, height, maxSide, canvas) {
  const scale = Math.min(1, maxSide / Math.max(width, height));
  const w = Math.max(1, Math.round(width * scale));
  const h = Math.max(1, Math.round(height * scale));
  canvas.width = w;
  canvas.height = h;
  const context = canvas.getContext("2d", { willReadFrequently: true });
  context.drawImage(source, 0, 0, w, h);
  return readCanvas(context, w, h);
}

// The text of the QR code in an image file, or null.
export async function readQrImage(file) {
  const bitmap = await createImageBitmap(file);
  try {
    const native = await detector();
    if (native) {
      const found = await native.detect(bitmap);
      if (found.length > 0) return found[0].rawValue;
    }
    const canvas = document.createElement("canvas");
    // Small first (fast, and a photo's noise is smoothed away), then larger.
    for (const side of [800, 1600]) {
      const text = readScaled(bitmap, bitmap.width, bitmap.height, side, canvas);
      if (text) return text;
      if (Math.max(bitmap.width, bitmap.height) <= side) break;
    }
    return null;
  } finally {
    bitmap.close();
  }
}

export class CameraError extends Error {}

// A live preview in `video` that looks for a QR code until one is read or
// stop() is called. The rear camera is asked for; a phone without one, or a
// computer, gives whichever camera it has.
export class Scanner {
  constructor(video) {
    this.video = video;
    this.stream = null;
    this.timer = null;
    this.canvas = document.createElement("canvas");
  }

  async start(onText) {
    if (!navigator.mediaDevices?.getUserMedia) {
      throw new CameraError("This browser offers no camera here.");
    }
    try {
      this.stream = await navigator.mediaDevices.getUserMedia({
        audio: false,
        video: { facingMode: { ideal: "environment" }, width: { ideal: 1280 }, height: { ideal: 720 } },
      });
    } catch (error) {
      if (error?.name === "NotAllowedError" || error?.name === "SecurityError") {
        throw new CameraError("Camera access was refused.");
      }
      throw new CameraError("No camera could be opened.");
    }
    this.video.srcObject = this.stream;
    this.video.muted = true;
    this.video.setAttribute("playsinline", "");
    await this.video.play().catch(() => {});
    const native = await detector();
    const look = async () => {
      if (!this.stream) return;
      let text = null;
      const { videoWidth: w, videoHeight: h } = this.video;
      if (w > 0 && h > 0) {
        try {
          if (native) {
            const found = await native.detect(this.video);
            text = found.length > 0 ? found[0].rawValue : null;
          } else {
            text = readScaled(this.video, w, h, 720, this.canvas);
          }
        } catch {
          text = null;
        }
      }
      if (!this.stream) return;
      if (text !== null && onText(text) !== false) {
        this.stop();
        return;
      }
      this.timer = setTimeout(look, 150);
    };
    look();
  }

  stop() {
    clearTimeout(this.timer);
    this.timer = null;
    if (this.stream) {
      for (const track of this.stream.getTracks()) track.stop();
      this.stream = null;
    }
    this.video.srcObject = null;
  }
}
