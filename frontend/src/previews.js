// Small previews of photos and their large view. Each preview is asked of the
// back end (GetPhotoPreview) only once its row comes into view, and two at a
// time, as many as the back end makes at once (on threads of their own, so
// a long list never holds up the calls that decide on photos). A
// photo without a preview (a format the back end does not read, a broken
// file, a file that is gone) shows its type and size instead.

const kSmallSize = 128;
const kLargeSize = 1024;

// The preview as a decoded image: from the window's preview address where
// there is one, else through GetPhotoPreview. Asked in turns on two lanes.
const lanes = [Promise.resolve(), Promise.resolve()];
let nextLane = 0;
function pictureInTurn(call, id, size, alt) {
  const lane = nextLane;
  nextLane = (nextLane + 1) % lanes.length;
  const asked = lanes[lane].then(async () => {
    const img = document.createElement("img");
    img.alt = alt;
    const url = window.glimmerdock.previewUrl?.(id, size);
    if (url) {
      img.src = url;
    } else {
      const preview = await call("GetPhotoPreview", id, size);
      img.src = "data:" + preview.mimeType + ";base64," + preview.dataBase64;
    }
    await img.decode();
    return img;
  });
  lanes[lane] = asked.catch(() => {});
  return asked;
}

// "JPG · 412 KB" from the name the phone gave and the size.
function placeholderText(filename, size) {
  const dot = filename.lastIndexOf(".");
  const ending = dot > 0 && filename.length - dot <= 6 ? filename.slice(dot + 1).toUpperCase() : "FILE";
  return ending + " · " + Math.round(size / 1024) + " KB";
}

function placeholder(filename, size) {
  const box = document.createElement("span");
  box.className = "preview-placeholder";
  box.textContent = placeholderText(filename, size);
  return box;
}

// Makes the previews of the slots that come into view.
const seen = new IntersectionObserver((entries) => {
  for (const entry of entries) {
    if (!entry.isIntersecting) continue;
    seen.unobserve(entry.target);
    entry.target.loadPreview();
  }
});

// A box holding the photo's small preview, or its placeholder; a click (or
// Enter) opens the large view. It acts as a button without being one, so the
// row's buttons stay its decisions.
export function previewSlot(call, id, { filename, size }) {
  const slot = document.createElement("div");
  slot.className = "preview-slot";
  slot.setAttribute("role", "button");
  slot.tabIndex = 0;
  slot.title = "Show " + filename;
  slot.setAttribute("aria-label", "Show " + filename);
  slot.dataset.previewId = id;
  slot.append(placeholder(filename, size));
  slot.loadPreview = async () => {
    try {
      const img = await pictureInTurn(call, id, kSmallSize, filename);
      img.className = "preview-small";
      slot.replaceChildren(img);
    } catch {
      slot.classList.add("preview-missing");
    }
  };
  const open = () => openLargePreview(call, id, { filename, size });
  slot.addEventListener("click", open);
  slot.addEventListener("keydown", (event) => {
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      open();
    }
  });
  seen.observe(slot);
  return slot;
}

// The large view: over the page until a click or Escape.
let overlay = null;

export function closeLargePreview() {
  overlay?.remove();
  overlay = null;
}

document.addEventListener("keydown", (event) => {
  if (event.key === "Escape" && overlay) closeLargePreview();
});

export async function openLargePreview(call, id, { filename, size }) {
  closeLargePreview();
  const shown = document.createElement("div");
  shown.id = "preview-overlay";
  shown.className = "preview-overlay";
  shown.setAttribute("role", "dialog");
  shown.setAttribute("aria-label", filename);
  shown.addEventListener("click", closeLargePreview);
  const caption = document.createElement("p");
  caption.className = "preview-caption";
  caption.textContent = filename;
  shown.append(caption);
  overlay = shown;
  document.body.append(shown);
  let content;
  try {
    content = await pictureInTurn(call, id, kLargeSize, filename);
    content.className = "preview-large";
  } catch {
    content = placeholder(filename, size);
  }
  if (overlay === shown) shown.prepend(content);
}
