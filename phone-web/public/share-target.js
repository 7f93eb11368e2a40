// The app's share target, imported into its service worker: Android posts
// the photos shared to Glimmerdock to "share" (see the manifest). They are
// kept in a cache, one entry per photo with its name and time beside it,
// and the app is opened with "?share=ID" to show them in its sending view
// (src/shared.js takes them out). Without this worker the relay answers the
// post itself, with the app and "?share=missed".
const shareCache = "glimmerdock-share";

async function keepShared(request) {
  const scope = self.registration.scope;
  let files = [];
  try {
    const form = await request.formData();
    files = form.getAll("photos").filter((value) => typeof value !== "string");
  } catch {
    return Response.redirect(new URL("./?share=missed", scope).href, 303);
  }
  const id = Date.now().toString(36) + Math.random().toString(36).slice(2, 10);
  const cache = await caches.open(shareCache);
  await Promise.all(
    files.map((file, index) =>
      cache.put(
        new URL(`share/${id}/${index}`, scope).href,
        new Response(file, {
          headers: {
            "Content-Type": file.type || "application/octet-stream",
            "X-Photo-Name": encodeURIComponent(file.name || "photo"),
            "X-Photo-Modified": String(file.lastModified || Date.now()),
          },
        }),
      ),
    ),
  );
  return Response.redirect(new URL(`./?share=${id}`, scope).href, 303);
}

self.addEventListener("fetch", (event) => {
  const { request } = event;
  if (request.method !== "POST") return;
  if (new URL(request.url).href !== new URL("share", self.registration.scope).href) return;
  event.respondWith(keepShared(request));
});
