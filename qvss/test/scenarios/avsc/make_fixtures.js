// Avro container files written by an Avro library of its own (avsc), for the
// scenario cases that load them. Run with avsc installed
// (npm install avsc@5; node make_fixtures.js); the files it writes are
// committed beside it, so the tests need no Node.js.
'use strict';
const avro = require('avsc');
const fs = require('fs');

function container(file, schema, records, codec) {
  const type = avro.Type.forSchema(schema);
  const enc = new avro.streams.BlockEncoder(type, {codec: codec || 'null', blockSize: 64});
  const chunks = [];
  enc.on('data', (c) => chunks.push(c));
  enc.on('end', () => fs.writeFileSync(file, Buffer.concat(chunks)));
  for (const r of records) enc.write(r);
  enc.end();
}

const all = Buffer.alloc(256);
for (let i = 0; i < 256; i++) all[i] = i;
const values = {
  type: 'record', name: 'Values', fields: [
    {name: 'id', type: 'int'},
    {name: 'b', type: 'bytes'},
    {name: 'f', type: {type: 'fixed', name: 'md5', size: 16}},
    {name: 's', type: 'string'},
    {name: 'dec', type: {type: 'bytes', logicalType: 'decimal', precision: 10, scale: 2}},
    {name: 'decf', type: {type: 'fixed', name: 'd8', size: 8, logicalType: 'decimal', precision: 18, scale: 4}},
    {name: 'd', type: 'double'},
    {name: 'fl', type: 'float'},
  ],
};
const hex = (h) => Buffer.from(h, 'hex');
// Bytes 00..ff; fixed(16) values with zero bytes; decimals whose two's
// complement holds zero bytes (2.56, 655.36, -2.56; 1.2345 and -1.2345 in
// fixed(8)); doubles whose shortest text is short; a string with U+0000
// (record 4); and a record with no zero byte anywhere (record 5).
container('values.avro', values, [
  {id: 1, b: all, f: hex('00d41d8c00b20400e9800998ecf80000'), s: 'plain', dec: hex('0100'),
   decf: hex('0000000000003039'), d: 0.1, fl: 0.1},
  {id: 2, b: Buffer.alloc(0), f: Buffer.alloc(16), s: '\u00e9\u{1F600}"\\', dec: hex('010000'),
   decf: hex('ffffffffffffcfc7'), d: 1e100, fl: 1.5},
  {id: 3, b: hex('00'), f: hex('ffffffffffffffffffffffffffffff00'), s: '', dec: hex('ff00'),
   decf: hex('0000000000000000'), d: -2.5e-308, fl: -0},
  {id: 4, b: hex('616263'), f: Buffer.from('AAAAAAAAAAAAAAAA'), s: 'a\u0000b', dec: hex('01'),
   decf: hex('0000000000000001'), d: 2.5, fl: 2.5},
  {id: 5, b: hex('01ff7f22'), f: Buffer.from('0123456789abcdef'), s: 'x\u00e9', dec: hex('0101'),
   decf: hex('0102030405060708'), d: 0.30000000000000004, fl: 3.4028234663852886e38},
]);

// NaN and the infinities, legal float and double values, beside an ordinary one.
const special = {
  type: 'record', name: 'Special', fields: [
    {name: 'id', type: 'int'}, {name: 'd', type: 'double'}, {name: 'fl', type: 'float'},
  ],
};
container('special.avro', special, [
  {id: 1, d: NaN, fl: NaN},
  {id: 2, d: Infinity, fl: -Infinity},
  {id: 3, d: -Infinity, fl: Infinity},
  {id: 4, d: 1.5, fl: 0.25},
], 'deflate');

// Twelve records in four blocks of three, then damaged: a block's size
// (damaged_size.avro), a record's string length that runs past its block
// (undecodable.avro), a block's record count (uncountable.avro), and the
// last record's string length one short, so that the block's records
// decode and end a byte before its size (short_records.avro), each in the
// second block.
const kv = {type: 'record', name: 'KV', fields: [{name: 'id', type: 'int'}, {name: 's', type: 'string'}]};
function twelve(then) {
  const type = avro.Type.forSchema(kv);
  const enc = new avro.streams.BlockEncoder(type, {codec: 'null', blockSize: 40});
  const chunks = [];
  enc.on('data', (c) => chunks.push(c));
  enc.on('end', () => then(Buffer.concat(chunks)));
  for (let i = 1; i <= 12; i++) enc.write({id: i, s: 'value ' + String(i).padStart(4, '0')});
  enc.end();
}
twelve((file) => {
  const sync = file.subarray(file.length - 16);
  const blocks = [];  // offsets of the blocks' frames
  for (let at = file.indexOf(sync); at >= 0 && at + 16 < file.length; at = file.indexOf(sync, at + 16)) blocks.push(at + 16);
  if (blocks.length !== 4) throw new Error('want 4 blocks, got ' + blocks.length);
  const b2 = blocks[1];
  const damage = (name, at, byte) => {
    const copy = Buffer.from(file);
    copy[at] = byte;
    fs.writeFileSync(name, copy);
  };
  fs.writeFileSync('twelve.avro', file);
  // Block 2: count (1 byte: 6 = 3 records), size (1 byte), then records 4
  // to 6 of 12 bytes each: id (1 byte), string length (1 byte), 10 bytes of
  // text. Record 5's string length comes 12 + 1 bytes into the records,
  // record 6's 24 + 1 (10 in zig-zag form is 0x14, 9 is 0x12).
  damage('damaged_size.avro', b2 + 1, file[b2 + 1] + 2);
  damage('undecodable.avro', b2 + 2 + 12 + 1, 0x7e);
  damage('uncountable.avro', b2, 0x01);
  damage('short_records.avro', b2 + 2 + 24 + 1, 0x12);
});
