#!/usr/bin/env node
// Runs ONNX fixture models with ONNX Runtime and writes their reference outputs.
//
//   node scripts/onnx_reference.js [--ort DIR] FIXTURE_DIR ...
//   node scripts/onnx_reference.js [--ort DIR] --all ROOT
//   node scripts/onnx_reference.js [--ort DIR] --keep-going --all ROOT
//
// A fixture folder holds model.onnx and test_data_set_0/input_K.pb (TensorProto with
// raw_data, named after the graph inputs, as make-onnx-fixtures writes them). For each
// folder this loads the model with onnxruntime-node, feeds the inputs by name, and writes
// test_data_set_0/output_K.pb (TensorProto: dims, data_type, name = the graph output's
// name, raw_data) for each output in the session's output order, removing output files of
// higher index.
//
// The package is found through --ort DIR or the KQ_ONNXRUNTIME_NODE environment variable:
// the onnxruntime-node package folder itself, or a folder holding
// node_modules/onnxruntime-node (an `npm install --prefix` folder).
//
// The session runs with graph optimisations off and one thread: the reference is what each
// operator computes by its own definition, not what a fused kernel rounds to.
//
// Any error ends the script with status 1 and a message naming the folder. With
// --keep-going (the end-to-end check's batches) an error of one folder is written to its
// error.txt instead, and the script goes on with the next folder.
'use strict';

const fs = require('fs');
const path = require('path');

// ---------------------------------------------------------------------------------------
// TensorProto: the fields the fixtures use (dims = 1, data_type = 2, name = 8,
// raw_data = 9).

const DATA_TYPES = {
  1: { name: 'float32', array: Float32Array },
  2: { name: 'uint8', array: Uint8Array },
  3: { name: 'int8', array: Int8Array },
  4: { name: 'uint16', array: Uint16Array },
  5: { name: 'int16', array: Int16Array },
  6: { name: 'int32', array: Int32Array },
  7: { name: 'int64', array: BigInt64Array },
  9: { name: 'bool', array: Uint8Array },
  10: { name: 'float16', array: Uint16Array },
  11: { name: 'float64', array: Float64Array },
  12: { name: 'uint32', array: Uint32Array },
  13: { name: 'uint64', array: BigUint64Array },
};
const TYPE_CODES = Object.fromEntries(Object.entries(DATA_TYPES).map(([code, t]) => [t.name, Number(code)]));

class Reader {
  constructor(bytes, what) {
    this.bytes = bytes;
    this.pos = 0;
    this.what = what;
  }
  fail(message) {
    throw new Error(`${this.what}: ${message} at byte ${this.pos}`);
  }
  done() {
    return this.pos >= this.bytes.length;
  }
  varint() {
    let result = 0n;
    let shift = 0n;
    for (;;) {
      if (this.pos >= this.bytes.length) this.fail('truncated varint');
      if (shift > 63n) this.fail('varint too long');
      const b = this.bytes[this.pos++];
      result |= BigInt(b & 0x7f) << shift;
      if ((b & 0x80) === 0) return result;
      shift += 7n;
    }
  }
  take(length) {
    if (length > BigInt(this.bytes.length - this.pos)) this.fail('field runs past the end');
    const n = Number(length);
    const out = this.bytes.subarray(this.pos, this.pos + n);
    this.pos += n;
    return out;
  }
  skip(wireType) {
    switch (wireType) {
      case 0: this.varint(); break;
      case 1: this.take(8n); break;
      case 2: this.take(this.varint()); break;
      case 5: this.take(4n); break;
      default: this.fail(`unsupported wire type ${wireType}`);
    }
  }
}

function decodeTensor(bytes, what) {
  const r = new Reader(bytes, what);
  const t = { dims: [], dataType: 0, name: '', raw: null };
  while (!r.done()) {
    const key = r.varint();
    const field = Number(key >> 3n);
    const wireType = Number(key & 7n);
    if (field === 1 && wireType === 0) {
      t.dims.push(BigInt.asIntN(64, r.varint()));
    } else if (field === 1 && wireType === 2) {  // packed dims
      const inner = new Reader(r.take(r.varint()), what);
      while (!inner.done()) t.dims.push(BigInt.asIntN(64, inner.varint()));
    } else if (field === 2 && wireType === 0) {
      t.dataType = Number(r.varint());
    } else if (field === 8 && wireType === 2) {
      t.name = Buffer.from(r.take(r.varint())).toString('utf8');
    } else if (field === 9 && wireType === 2) {
      t.raw = r.take(r.varint());
    } else if ([4, 5, 6, 7, 10, 11, 13, 14].includes(field)) {
      r.fail(`typed data field ${field} (only raw_data is read)`);
    } else {
      r.skip(wireType);
    }
  }
  if (!DATA_TYPES[t.dataType]) throw new Error(`${what}: unsupported data_type ${t.dataType}`);
  if (t.raw === null) throw new Error(`${what}: no raw_data`);
  return t;
}

function varintBytes(value) {
  let v = BigInt.asUintN(64, BigInt(value));
  const out = [];
  do {
    let b = Number(v & 0x7fn);
    v >>= 7n;
    if (v !== 0n) b |= 0x80;
    out.push(b);
  } while (v !== 0n);
  return Buffer.from(out);
}

// Fields in number order, dims unpacked, as protobuf's C++ library writes a TensorProto.
function encodeTensor(name, dataType, dims, raw) {
  const parts = [];
  for (const d of dims) parts.push(varintBytes(1 << 3), varintBytes(d));
  parts.push(varintBytes(2 << 3), varintBytes(dataType));
  const nameBytes = Buffer.from(name, 'utf8');
  parts.push(varintBytes((8 << 3) | 2), varintBytes(nameBytes.length), nameBytes);
  parts.push(varintBytes((9 << 3) | 2), varintBytes(raw.length), Buffer.from(raw));
  return Buffer.concat(parts);
}

// ---------------------------------------------------------------------------------------

function loadOrt(dir) {
  if (!dir) {
    throw new Error('where is onnxruntime-node? give --ort DIR or set KQ_ONNXRUNTIME_NODE');
  }
  const candidates = [dir, path.join(dir, 'node_modules', 'onnxruntime-node')];
  for (const c of candidates) {
    const manifest = path.join(c, 'package.json');
    if (!fs.existsSync(manifest)) continue;
    const pkg = JSON.parse(fs.readFileSync(manifest, 'utf8'));
    if (pkg.name === 'onnxruntime-node') return { ort: require(path.resolve(c)), version: pkg.version };
  }
  throw new Error(`no onnxruntime-node package in ${dir} (nor in ${candidates[1]})`);
}

function tensorFromProto(ort, t, what) {
  const type = DATA_TYPES[t.dataType];
  const count = t.dims.reduce((a, d) => a * Number(d), 1);
  const size = type.array.BYTES_PER_ELEMENT;
  if (t.raw.length !== count * size) {
    throw new Error(`${what}: raw_data holds ${t.raw.length} bytes, dims ${t.dims.join('x')} need ${count * size}`);
  }
  // A copy on an aligned buffer of its own.
  const data = new type.array(count);
  new Uint8Array(data.buffer).set(t.raw);
  const dims = t.dims.map(Number);
  if (type.name === 'bool') return new ort.Tensor('bool', Uint8Array.from(data), dims);
  return new ort.Tensor(type.name, data, dims);
}

function indexedFiles(dir, prefix) {
  const pattern = new RegExp(`^${prefix}_(\\d+)\\.pb$`);
  return fs.readdirSync(dir)
    .map((f) => [f, pattern.exec(f)])
    .filter(([, m]) => m)
    .map(([f, m]) => ({ file: path.join(dir, f), index: Number(m[1]) }))
    .sort((a, b) => a.index - b.index);
}

async function runFixture(ort, folder) {
  const modelPath = path.join(folder, 'model.onnx');
  const data = path.join(folder, 'test_data_set_0');
  if (!fs.existsSync(modelPath)) throw new Error(`${modelPath} is missing`);
  const session = await ort.InferenceSession.create(modelPath, {
    graphOptimizationLevel: 'disabled',
    intraOpNumThreads: 1,
    interOpNumThreads: 1,
    executionMode: 'sequential',
    executionProviders: ['cpu'],
    logSeverityLevel: 3,
  });
  const inputFiles = indexedFiles(data, 'input');
  inputFiles.forEach((f, i) => {
    if (f.index !== i) throw new Error(`${data}: input files are not numbered 0..${inputFiles.length - 1}`);
  });
  if (inputFiles.length !== session.inputNames.length) {
    throw new Error(`${data}: ${inputFiles.length} input files, the model has ${session.inputNames.length} inputs (${session.inputNames.join(', ')})`);
  }
  const feeds = {};
  for (const f of inputFiles) {
    const t = decodeTensor(fs.readFileSync(f.file), f.file);
    if (!session.inputNames.includes(t.name)) {
      throw new Error(`${f.file}: input '${t.name}' is not an input of the model (${session.inputNames.join(', ')})`);
    }
    feeds[t.name] = tensorFromProto(ort, t, f.file);
  }
  const results = await session.run(feeds);
  const written = [];
  session.outputNames.forEach((name, k) => {
    const out = results[name];
    if (!out) throw new Error(`${folder}: no result for output '${name}'`);
    const code = TYPE_CODES[out.type];
    if (code === undefined) throw new Error(`${folder}: output '${name}' has type ${out.type}, which is not written`);
    const raw = out.type === 'bool'
      ? Uint8Array.from(out.data, (v) => (v ? 1 : 0))
      : new Uint8Array(out.data.buffer, out.data.byteOffset, out.data.byteLength);
    const file = path.join(data, `output_${k}.pb`);
    fs.writeFileSync(file, encodeTensor(name, code, out.dims, raw));
    written.push(`${name} [${out.dims.join(',')}]`);
  });
  for (const f of indexedFiles(data, 'output')) {
    if (f.index >= session.outputNames.length) fs.unlinkSync(f.file);
  }
  if (typeof session.release === 'function') await session.release();
  console.log(`  ${folder}: ${written.join(', ')}`);
}

function parseArgs(argv) {
  const args = { ort: process.env.KQ_ONNXRUNTIME_NODE || '', folders: [], keepGoing: false };
  for (let i = 0; i < argv.length; ++i) {
    const a = argv[i];
    if (a === '--keep-going') {
      args.keepGoing = true;
    } else if (a === '--ort' || a === '--all') {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a folder`);
      const value = argv[++i];
      if (a === '--ort') {
        args.ort = value;
      } else {
        if (!fs.statSync(value).isDirectory()) throw new Error(`${value} is not a folder`);
        for (const entry of fs.readdirSync(value, { withFileTypes: true }).sort((x, y) => (x.name < y.name ? -1 : 1))) {
          if (entry.isDirectory()) args.folders.push(path.join(value, entry.name));
        }
      }
    } else if (a.startsWith('--')) {
      throw new Error(`unknown option ${a}`);
    } else {
      args.folders.push(a);
    }
  }
  if (args.folders.length === 0) {
    throw new Error('usage: onnx_reference.js [--ort DIR] [--keep-going] (FIXTURE_DIR ... | --all ROOT)');
  }
  return args;
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const { ort, version } = loadOrt(args.ort);
  console.log(`ONNX Runtime reference outputs (onnxruntime-node ${version}):`);
  for (const folder of args.folders) {
    const errorFile = path.join(folder, 'error.txt');
    if (args.keepGoing && fs.existsSync(errorFile)) fs.unlinkSync(errorFile);
    try {
      await runFixture(ort, folder);
    } catch (e) {
      if (!args.keepGoing) throw new Error(`${folder}: ${e.message}`);
      fs.writeFileSync(errorFile, `${e.message}\n`);
      console.log(`  ${folder}: ${e.message}`);
    }
  }
}

main().catch((e) => {
  console.error(`onnx_reference: ${e.message}`);
  process.exit(1);
});
