// Gives every text file of the built app (the folder named on the command
// line) a gzip copy (NAME.gz, level 9) and a Brotli copy (NAME.br, quality
// 11) beside it, for the relay to embed and send to browsers that accept
// them. A copy that is not smaller than the file is not kept.
import { readdir, readFile, writeFile, rm } from "node:fs/promises";
import path from "node:path";
import { brotliCompressSync, constants, gzipSync } from "node:zlib";

const compressible = /\.(html|js|mjs|css|webmanifest|json|svg|txt)$/;

async function* filesOf(dir) {
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    const file = path.join(dir, entry.name);
    if (entry.isDirectory()) yield* filesOf(file);
    else yield file;
  }
}

const dir = process.argv[2];
if (!dir) {
  console.error("usage: node compress-site.mjs BUILD_DIR");
  process.exit(2);
}
for await (const file of filesOf(dir)) {
  if (!compressible.test(file)) continue;
  const bytes = await readFile(file);
  const copies = {
    ".gz": gzipSync(bytes, { level: 9 }),
    ".br": brotliCompressSync(bytes, {
      params: {
        [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY,
        [constants.BROTLI_PARAM_MODE]: constants.BROTLI_MODE_TEXT,
        [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length,
      },
    }),
  };
  for (const [suffix, copy] of Object.entries(copies)) {
    if (copy.length < bytes.length) await writeFile(file + suffix, copy);
    else await rm(file + suffix, { force: true });
  }
}
