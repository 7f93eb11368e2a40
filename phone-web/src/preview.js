// Small previews of the photos in the list. A photo is decoded once, by the
// browser's own <img> (which turns it upright by its EXIF orientation and,
// on iPhones, reads HEIC), drawn small into a canvas and kept as a little
// JPEG behind an object URL; the full picture's URL is revoked at once, so
// a list of hundreds of photos holds only their previews.
const previewSide = 144; // CSS px 48 at up to 3 device pixels per px
const made = new WeakMap(); // File -> Promise of its preview's URL or null

// One photo is decoded at a time: decoding a whole batch at once would hold
// every full-size bitmap together.
let queue = Promise.resolve();

function decode(file) {
  const url = URL.createObjectURL(file);
  const img = new Image();
  img.decoding = "async";
  img.src = url;
  return img.decode().then(
    () => ({ img, url }),
    (error) => {
      URL.revokeObjectURL(url);
      throw error;
    },
  );
}

async function makePreview(file) {
  const { img, url } = await decode(file);
  try {
    const scale = Math.min(1, previewSide / Math.max(img.naturalWidth, img.naturalHeight));
    const canvas = document.createElement("canvas");
    canvas.width = Math.max(1, Math.round(img.naturalWidth * scale));
    canvas.height = Math.max(1, Math.round(img.naturalHeight * scale));
    canvas.getContext("2d").drawImage(img, 0, 0, canvas.width, canvas.height);
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, "image/jpeg", 0.8));
    canvas.width = canvas.height = 0;
    return blob ? URL.createObjectURL(blob) : null;
  } finally {
    img.src = "";
    URL.revokeObjectURL(url);
  }
}

// The URL of `file`'s preview, or null for a file this browser cannot show
// (a HEIC photo outside Safari, a damaged one).
export function previewOf(file) {
  let preview = made.get(file);
  if (!preview) {
    preview = queue.then(() => makePreview(file)).catch(() => null);
    queue = preview;
    made.set(file, preview);
  }
  return preview;
}

// A square for the list: the preview once it is made, else the file's
// ending on a plain tile.
export function previewElement(file, name) {
  const tile = document.createElement("span");
  tile.className = "thumb";
  tile.dataset.preview = "pending";
  const ending = /\.([a-z0-9]{1,5})$/i.exec(name)?.[1]?.toUpperCase() ?? "";
  tile.textContent = ending;
  previewOf(file).then((url) => {
    if (!url) {
      tile.dataset.preview = "none";
      return;
    }
    const img = document.createElement("img");
    img.alt = "";
    img.src = url;
    tile.replaceChildren(img);
    tile.dataset.preview = "shown";
  });
  return tile;
}

// Gives back a preview nobody shows any more.
export async function dropPreview(file) {
  const url = await made.get(file);
  if (url) URL.revokeObjectURL(url);
  made.delete(file);
}
