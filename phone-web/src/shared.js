// Photos shared to the app from another one. Android posts them to the
// share target (manifest.webmanifest); the service worker (share-target.js)
// keeps them in this cache, one entry per photo, and opens the app with
// "?share=ID". The app takes them out again here.
export const shareCache = "glimmerdock-share";

// The photos of share `id`, as Files, in the order they were shared; they
// leave the cache as they are taken, so a share is taken once.
export async function takeShared(id) {
  if (!/^[a-z0-9]{1,32}$/.test(id) || !("caches" in self)) return [];
  const cache = await caches.open(shareCache);
  const prefix = new URL(`share/${id}/`, new URL("./", location.href)).href;
  const requests = (await cache.keys()).filter((r) => r.url.startsWith(prefix));
  requests.sort((a, b) => Number(a.url.slice(prefix.length)) - Number(b.url.slice(prefix.length)));
  const files = [];
  for (const request of requests) {
    const response = await cache.match(request);
    if (response) {
      const blob = await response.blob();
      const name = decodeURIComponent(response.headers.get("X-Photo-Name") ?? "") || "photo";
      const lastModified = Number(response.headers.get("X-Photo-Modified")) || Date.now();
      files.push(new File([blob], name, { type: blob.type, lastModified }));
    }
    await cache.delete(request);
  }
  return files;
}
