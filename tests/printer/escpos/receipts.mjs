// Writes ESC/POS receipts made by a widely used encoder from npm into the folder given as the first
// argument, one file per case, each ending with a cut. The encoder's folder is the second argument.
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [out, modules] = process.argv.slice(2);
const entry = join(modules, 'node_modules', '@point-of-sale', 'receipt-printer-encoder', 'dist',
    'receipt-printer-encoder.mjs');
const { default: ReceiptPrinterEncoder } = await import(pathToFileURL(entry).href);

const encoder = (options = {}) =>
  new ReceiptPrinterEncoder({ language: 'esc-pos', columns: 48, ...options }).initialize();
const save = (name, bytes) => writeFileSync(join(out, name + '.bin'), bytes);

// A picture whose every dot is known: a frame, a diagonal and a block, as RGBA (black = dark).
export function picture(width, height) {
  const data = new Uint8ClampedArray(width * height * 4).fill(255);
  const dark = (x, y) => x === 0 || y === 0 || x === width - 1 || y === height - 1 ||
      x === y || (x > width / 2 && x < width / 2 + 20 && y > 8 && y < 30);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      if (dark(x, y)) data.fill(0, (y * width + x) * 4, (y * width + x) * 4 + 3);
    }
  }
  return { data, width, height };
}

// Text in each style: one line of the same characters, so that each can be checked glyph by glyph.
const line = 'AbgQ19#';
const styles = {
  plain: (e) => e,
  bold: (e) => e.bold(true),
  underline: (e) => e.underline(true),
  invert: (e) => e.invert(true),
  fontb: (e) => e.font('B'),
  double: (e) => e.size(2, 2),
  wide3: (e) => e.width(3),
};
for (const [name, style] of Object.entries(styles)) {
  save('text-' + name, style(encoder()).text(line).newline().cut().encode());
}
// Code pages with characters outside ASCII.
save('codepage-cp437', encoder().codepage('cp437').line('Äé½░').cut().encode());
save('codepage-cp850', encoder().codepage('cp850').line('ÄéÞø').cut().encode());
save('codepage-cp858', encoder().codepage('cp858').line('€ÄéÞ').cut().encode());
save('codepage-windows1252', encoder().codepage('windows1252').line('€Grüße').cut().encode());

// Barcodes and codes, centred so that the quiet zones are on the paper.
const barcodes = {
  upca: '012345678905', upce: '01234565', ean13: '5901234123457', ean8: '96385074',
  code39: 'TORVI-42', itf: '12345678', codabar: 'A40156B', code93: 'TORVI93', code128: 'Torvi-128',
};
for (const [symbology, value] of Object.entries(barcodes)) {
  save('barcode-' + symbology, encoder().align('center').barcode(value, symbology, 80).cut().encode());
}
save('qrcode', encoder().align('center').qrcode('https://torvi.example/receipt/42', 2, 6, 'm').cut().encode());
save('pdf417', encoder().align('center').pdf417('Torvi PDF417 receipt 42').cut().encode());

// Pictures in both of the encoder's image forms.
for (const mode of ['column', 'raster']) {
  save('image-' + mode, encoder({ imageMode: mode }).image(picture(64, 40), 64, 40, 'threshold').cut().encode());
}

// A whole receipt: text, a barcode, a QR code and a picture.
save('receipt', encoder()
    .align('center').size(2, 2).line('TORVI MARKET').size(1, 1)
    .line('Main Street 1').newline()
    .align('left').line('Bread                   2.40')
    .bold(true).line('Total                   2.40').bold(false)
    .underline(true).line('Thank you!').underline(false)
    .align('center').barcode('5901234123457', 'ean13', 60)
    .qrcode('https://torvi.example/receipt/42', 2, 5, 'm')
    .image(picture(128, 48), 128, 48, 'threshold')
    .pulse().cut().encode());
