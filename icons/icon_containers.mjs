// The two icon containers of other systems, written from PNG pictures that are already drawn:
// Windows' ICO (a directory of PNG entries) and macOS's ICNS (typed PNG chunks).

// The width and height stored in a PNG's IHDR chunk (big-endian, after the 8-byte signature
// and the chunk's length and type).
export function pngSize(png) {
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  if (!png.subarray(0, 8).equals(signature) || png.toString('latin1', 12, 16) !== 'IHDR') {
    throw new Error('not a PNG picture');
  }
  return [png.readUInt32BE(16), png.readUInt32BE(20)];
}

// ICO: ICONDIR (reserved 0, type 1, count), one 16-byte ICONDIRENTRY per picture, then the
// pictures themselves; all little-endian. A width or height of 256 is stored as 0.
// `pictures`: square PNG buffers, smallest first.
export function icoFile(pictures) {
  const directorySize = 6 + 16 * pictures.length;
  const directory = Buffer.alloc(directorySize);
  directory.writeUInt16LE(0, 0);
  directory.writeUInt16LE(1, 2);
  directory.writeUInt16LE(pictures.length, 4);
  let offset = directorySize;
  pictures.forEach((png, index) => {
    const [width, height] = pngSize(png);
    if (width > 256 || height > 256) throw new Error(`an ICO entry of ${width} px`);
    const entry = 6 + 16 * index;
    directory.writeUInt8(width % 256, entry);
    directory.writeUInt8(height % 256, entry + 1);
    directory.writeUInt8(0, entry + 2); // no palette
    directory.writeUInt8(0, entry + 3);
    directory.writeUInt16LE(1, entry + 4); // colour planes
    directory.writeUInt16LE(32, entry + 6); // bits per pixel
    directory.writeUInt32LE(png.length, entry + 8);
    directory.writeUInt32LE(offset, entry + 12);
    offset += png.length;
  });
  return Buffer.concat([directory, ...pictures]);
}

// The ICNS chunk types that hold a PNG, with the picture's size in pixels.
export const ICNS_TYPES = {
  icp4: 16,
  icp5: 32,
  ic11: 32, // 16 at twice the density
  ic12: 64, // 32 at twice the density
  ic07: 128,
  ic08: 256,
  ic13: 256, // 128 at twice the density
  ic09: 512,
  ic14: 512, // 256 at twice the density
  ic10: 1024 // 512 at twice the density
};

// ICNS: the magic "icns" and the whole file's length, then one chunk per picture: its
// four-letter type, its length with the 8 header bytes, the PNG; lengths big-endian.
// `chunks`: [type, PNG buffer] pairs, each PNG of the size its type names.
export function icnsFile(chunks) {
  const parts = chunks.map(([type, png]) => {
    const [width, height] = pngSize(png);
    if (ICNS_TYPES[type] !== width || width !== height) {
      throw new Error(`an ICNS ${type} chunk of ${width} x ${height} px`);
    }
    const header = Buffer.alloc(8);
    header.write(type, 0, 'latin1');
    header.writeUInt32BE(8 + png.length, 4);
    return Buffer.concat([header, png]);
  });
  const header = Buffer.alloc(8);
  header.write('icns', 0, 'latin1');
  header.writeUInt32BE(8 + parts.reduce((sum, part) => sum + part.length, 0), 4);
  return Buffer.concat([header, ...parts]);
}
