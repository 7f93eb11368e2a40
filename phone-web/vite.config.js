import { defineConfig } from "vite";
import { VitePWA } from "vite-plugin-pwa";

// Relative asset paths, so the build also works from any folder of any
// static host; the relay serves it at its root.
export default defineConfig({
  base: "./",
  build: {
    target: ["es2022", "safari16", "chrome110"],
    // Every file is a file of its own: the security policy allows no data:
    // scripts or styles.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
  plugins: [
    VitePWA({
      // main.js registers the worker itself; an inline script would break
      // the security policy.
      injectRegister: null,
      registerType: "autoUpdate",
      includeAssets: ["icon.svg", "icon-192.png", "icon-512.png"],
      manifest: {
        name: "Glimmerdock",
        short_name: "Glimmerdock",
        description: "Send photos from this phone to your computer, end-to-end encrypted.",
        start_url: "./",
        scope: "./",
        display: "standalone",
        orientation: "portrait",
        background_color: "#141418",
        theme_color: "#141418",
        // On Android, an installed app is offered in the share sheet of
        // the gallery and other apps: the photos are posted to "share",
        // where the service worker (public/share-target.js) takes them.
        share_target: {
          action: "share",
          method: "POST",
          enctype: "multipart/form-data",
          params: {
            files: [{ name: "photos", accept: ["image/*", ".heic", ".heif", "image/heic", "image/heif"] }],
          },
        },
        icons: [
          { src: "icon-192.png", sizes: "192x192", type: "image/png" },
          { src: "icon-512.png", sizes: "512x512", type: "image/png" },
          { src: "icon-512.png", sizes: "512x512", type: "image/png", purpose: "maskable" },
          { src: "icon.svg", sizes: "any", type: "image/svg+xml" },
        ],
      },
      workbox: {
        // The app shell: page, scripts, styles and icons, served offline.
        globPatterns: ["**/*.{html,js,css,svg,png,webmanifest}"],
        navigateFallback: "index.html",
        cleanupOutdatedCaches: true,
        // Its own fetch handler takes the share target's posts before
        // Workbox's routes (which answer only GETs) see a request.
        importScripts: ["share-target.js"],
      },
    }),
  ],
});
