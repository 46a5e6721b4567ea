/*
 * Turns an in-memory graph and its named arrays into the two files a test model consists of, a
 * serialised protobuf and a NumPy .npy whose payload is a pickle. The pickle is emitted opcode by
 * opcode: an outer 0-d object array wraps a dictionary of dictionaries, and each inner array is
 * rebuilt on loading from its shape, dtype and raw bytes. Memo numbers, and under protocol 4 the
 * open frame, are state that every emit step shares, so the order of the calls is the format. The
 * graph side only fills protobuf messages; nothing reaches the disk until the model is written.
 */
#include "testsupport/zidud_model_builder.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "kestrova_qnf/core/array_file.hpp"

namespace kestrova_qnf::testsupport {

namespace {

// Writes a pickle the way CPython's pickler writes NumPy arrays: every text, tuple (but
// the empty one), byte string, global, list, dict, array and dtype is memoized; texts are
// fetched again from the memo where Python would meet the same (interned) object, and so
// are globals, dtypes and the b"b" marker; protocol 4 adds frames.
class Pickler {
 public:
  // Other protocols are rejected here because the emit methods only branch on "below 3" and "4 or
  // above".
  explicit Pickler(const NpyOptions& options) : options_(options) {
    if (options.protocol < 2 || options.protocol > 4) throw std::invalid_argument("protocol 2 to 4");
  }

  // Serves one call per Pickler: the result is moved out of out_, while the memo maps and the
  // counter keep their entries, so a second dump would refer to objects its own stream never
  // defined.
  std::vector<std::uint8_t> dump(const ZIdudWeights& weights) {
    // The protocol header goes straight to out_, as it has to stand before the first protocol 4
    // frame.
    out_ = {0x80, static_cast<std::uint8_t>(options_.protocol)};
    // The 0-d object array holding the dictionary.
    reduce_array_head();
    // Opens the state tuple (1, (), dtype, False, [dictionary]) that BUILD applies to the
    // placeholder array left on the stack by reduce_array_head.
    mark();
    small_int(1);
    op(')');  // shape ()
    dtype("O8", '|', 63);
    op(0x89);  // not Fortran-ordered
    op(']');
    memoize();
    dict_of(weights);
    op('a');
    op('t');
    memoize();
    op('b');
    op('.');
    // Forced, because the last frame is normally still under 64 KiB and would otherwise be missing
    // from the result.
    commit_frame(true);
    return std::move(out_);
  }

 private:
  bool p4() const { return options_.protocol >= 4; }

  // ---- output, with protocol 4 frames ----
  void write(const void* data, std::size_t n) {
    // Under protocol 4 bytes collect in frame_ and reach out_ only through commit_frame, since the
    // frame's length has to be written ahead of its content. The older protocols append directly.
    const auto* p = static_cast<const std::uint8_t*>(data);
    auto& target = p4() ? frame_ : out_;
    target.insert(target.end(), p, p + n);
  }
  void op(std::uint8_t code) { write(&code, 1); }
  // Little-endian, low byte first: 300 in two bytes gives 2c 01.
  void le(std::uint64_t v, int n) {
    for (int k = 0; k < n; ++k) op(static_cast<std::uint8_t>(v >> (8 * k)));
  }
  // Python's pickler commits a frame that has reached 64 KiB before each object it saves.
  void save_boundary() { commit_frame(false); }
  // Moves the open frame to out_. Unless forced, a frame below 65536 bytes stays open; an empty
  // frame, or a protocol without frames, writes nothing.
  void commit_frame(bool force) {
    if (!p4() || frame_.empty() || (!force && frame_.size() < 65536)) return;
    // A frame of fewer than 4 bytes is written bare, without the opcode and 8-byte length, as
    // CPython does. This can happen to the few opcodes left after a large payload.
    if (frame_.size() >= 4) {
      out_.push_back(0x95);
      for (int k = 0; k < 8; ++k) out_.push_back(static_cast<std::uint8_t>(frame_.size() >> (8 * k)));
    }
    out_.insert(out_.end(), frame_.begin(), frame_.end());
    frame_.clear();
  }
  // Writes an opcode, a length of `len_bytes` bytes and the payload.
  void large(std::uint8_t code, int len_bytes, const std::uint8_t* data, std::size_t n) {
    // A payload of 64 KiB or more stands outside the frames under protocol 4. The pending frame
    // must be committed first, or the payload would come before opcodes that were emitted earlier.
    if (p4() && n >= 65536) {
      commit_frame(true);
      out_.push_back(code);
      for (int k = 0; k < len_bytes; ++k) out_.push_back(static_cast<std::uint8_t>(n >> (8 * k)));
      out_.insert(out_.end(), data, data + n);
      return;
    }
    op(code);
    le(n, len_bytes);
    write(data, n);
  }

  // ---- memo ----
  std::uint32_t memoize() {
    // One counter numbers texts, globals, dtypes, tuples, arrays and dictionaries alike. Protocol
    // 4's MEMOIZE carries no index, and the reader numbers objects by the order it meets them, so
    // the counter has to advance exactly once for each memo opcode or later fetches would return
    // the wrong object.
    const std::uint32_t index = next_memo_++;
    if (p4()) {
      op(0x94);
    } else if (index < 256) {
      op('q');
      op(static_cast<std::uint8_t>(index));
    } else {
      op('r');
      le(index, 4);
    }
    return index;
  }
  // Pushes a memoized object again; indices from 256 on need the four-byte form.
  void get(std::uint32_t index) {
    if (index < 256) {
      op('h');
      op(static_cast<std::uint8_t>(index));
    } else {
      op('j');
      le(index, 4);
    }
  }
  // Saves `key` once (`save` returns the memo index of the object); later saves fetch it
  // from the memo.
  template <class Save>
  void memoized(std::map<std::string, std::uint32_t>& memo, const std::string& key, Save&& save) {
    // The frame check comes before the lookup, so a fetch from the memo can also start a new
    // frame, just as a full save can.
    save_boundary();
    if (auto it = memo.find(key); it != memo.end()) {
      get(it->second);
      return;
    }
    // `save` may memoize parts of its own first, so the stored index is the one it returns, not
    // the counter's value on entry. A protocol 4 global with two new names takes n and n + 1 for
    // the texts and n + 2 for itself.
    memo[key] = save();
  }

  // ---- values ----
  void mark() { op('('); }
  // Picks the shortest of the integer forms that fits: 255 takes one byte, 300 two, and 70000 or
  // any negative int32 such as -1 four signed bytes. Larger values use LONG1 with a fixed length
  // of 8.
  void small_int(std::int64_t v) {
    save_boundary();
    if (v >= 0 && v <= 0xff) {
      op('K');
      op(static_cast<std::uint8_t>(v));
    } else if (v >= 0 && v <= 0xffff) {
      op('M');
      le(static_cast<std::uint64_t>(v), 2);
    } else if (v >= INT32_MIN && v <= INT32_MAX) {
      op('J');
      le(static_cast<std::uint32_t>(static_cast<std::int32_t>(v)), 4);
    } else {
      op(0x8a);
      op(8);
      le(static_cast<std::uint64_t>(v), 8);
    }
  }
  // Saves a text without looking it up or recording it in texts_, though it still takes a memo
  // number. Used directly for contents that should not be shared, such as the payload in `bytes`.
  std::uint32_t text_fresh(const std::string& s) {
    save_boundary();
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    if (p4() && s.size() < 256) {
      op(0x8c);
      op(static_cast<std::uint8_t>(s.size()));
      write(p, s.size());
    } else {
      large('X', 4, p, s.size());
    }
    return memoize();
  }
  void text(const std::string& s) { memoized(texts_, s, [&] { return text_fresh(s); }); }
  // Protocol 4 pushes module and name as memoized texts and combines them with STACK_GLOBAL; the
  // older protocols write both inline, each ended by a newline, and memoize only the result.
  void global(const std::string& module, const std::string& name) {
    memoized(globals_, module + " " + name, [&] {
      if (p4()) {
        text(module);
        text(name);
        op(0x93);
      } else {
        op('c');
        write(module.data(), module.size());
        op('\n');
        write(name.data(), name.size());
        op('\n');
      }
      return memoize();
    });
  }
  // A byte string; `shared` names one that Python would meet again as the same object.
  void bytes(const std::uint8_t* data, std::size_t n, const char* shared) {
    auto save = [&] {
      // Protocol 2 has no opcode for bytes, so the value is expressed as a call: bytes() when
      // empty, otherwise _codecs.encode(text, "latin1"). The REDUCE after the branches performs
      // either one.
      if (options_.protocol < 3) {
        if (n == 0) {
          global("__builtin__", "bytes");
          op(')');
        } else {
          global("_codecs", "encode");
          std::string latin1;  // each byte as the code point of that value, in UTF-8
          for (std::size_t i = 0; i < n; ++i) {
            if (data[i] < 0x80) {
              latin1 += static_cast<char>(data[i]);
            } else {
              // Values from 0x80 on become two UTF-8 bytes: 0xe9 gives 0xc3 0xa9, which the latin1
              // encoding turns back into the single byte 0xe9 on loading.
              latin1 += static_cast<char>(0xc0 | (data[i] >> 6));
              latin1 += static_cast<char>(0x80 | (data[i] & 0x3f));
            }
          }
          text_fresh(latin1);
          text("latin1");
          op(0x86);
          memoize();
        }
        op('R');
      } else if (n < 256) {
        op('C');
        op(static_cast<std::uint8_t>(n));
        write(data, n);
      } else if (n > 0xffffffffu && p4()) {
        large(0x8e, 8, data, n);
      } else {
        large('B', 4, data, n);
      }
      return memoize();
    };
    // Without a shared name the bytes are written in full even if equal bytes were saved before.
    if (shared != nullptr) {
      memoized(shared_bytes_, shared, save);
    } else {
      save_boundary();
      save();
    }
  }

  // _reconstruct(ndarray, (0,), b'b'), memoized: the placeholder that BUILD fills.
  void reduce_array_head() {
    // NumPy 2 moved this module, so the name chosen here has to match the NumPy generation being
    // imitated.
    global(options_.numpy2_names ? "numpy._core.multiarray" : "numpy.core.multiarray", "_reconstruct");
    global("numpy", "ndarray");
    small_int(0);
    op(0x85);
    memoize();
    static const std::uint8_t kB = 'b';
    bytes(&kB, 1, "b");
    op(0x87);
    memoize();
    op('R');
    memoize();
  }

  // dtype(code, False, True) with its state; the same type is fetched from the memo.
  void dtype(const std::string& code, char order, int flags) {
    // The key joins code and byte order, so float32 arrays after the first one cost a single memo
    // fetch.
    memoized(dtypes_, code + order, [&] {
      global("numpy", "dtype");
      text(code);
      op(0x89);
      op(0x88);
      op(0x87);
      memoize();
      op('R');
      // This number belongs to the dtype object that REDUCE made. The state tuple below takes the
      // next one, so the index is kept here; returning the later one would make other arrays fetch
      // the tuple as their dtype.
      const std::uint32_t index = memoize();
      save_boundary();
      mark();
      small_int(3);
      text(std::string(1, order));
      op('N');
      op('N');
      op('N');
      small_int(-1);
      small_int(-1);
      small_int(flags);
      op('t');
      memoize();
      op('b');
      return index;
    });
  }

  // Gives NumPy's type code and byte order; single-byte types have no order and use '|'. An object
  // dtype has no raw bytes to store and throws.
  static std::pair<std::string, char> type_code(DType t) {
    using K = DType::Kind;
    switch (t.kind()) {
      case K::float16: return {"f2", '<'};
      case K::float32: return {"f4", '<'};
      case K::float64: return {"f8", '<'};
      case K::int8: return {"i1", '|'};
      case K::int16: return {"i2", '<'};
      case K::int32: return {"i4", '<'};
      case K::int64: return {"i8", '<'};
      case K::uint8: return {"u1", '|'};
      case K::uint16: return {"u2", '<'};
      case K::uint32: return {"u4", '<'};
      case K::uint64: return {"u8", '<'};
      case K::bool_: return {"b1", '|'};
      case K::complex64: return {"c8", '<'};
      case K::complex128: return {"c16", '<'};
      case K::object: break;
    }
    throw std::invalid_argument("no weights file type for " + t.name());
  }

  // Saves one array as the placeholder followed by its state (1, shape, dtype, False, raw bytes),
  // applied by BUILD.
  void array(const NdArray& a) {
    save_boundary();
    reduce_array_head();
    save_boundary();
    mark();
    small_int(1);
    save_boundary();
    const auto& shape = a.shape();
    if (shape.empty()) {
      op(')');
    } else {
      // Tuples of one to three items have opcodes of their own, 0x85 to 0x87, which need no mark:
      // a rank of 2 gives 0x84 + 2 = 0x86. Higher ranks put a mark below the items and close with
      // 't'. The empty shape above is not memoized.
      if (shape.size() > 3) mark();
      for (const auto d : shape) small_int(d);
      op(shape.size() > 3 ? 't' : static_cast<std::uint8_t>(0x84 + shape.size()));
      memoize();
    }
    const auto [code, order] = type_code(a.dtype());
    dtype(code, order, 0);
    save_boundary();
    op(0x89);
    const auto raw = a.bytes();
    // Arrays without elements share one empty byte string through the key "", while other contents
    // are written anew for each array.
    bytes(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size(), raw.empty() ? "" : nullptr);
    op('t');
    memoize();
    op('b');
  }

  // Saves a map in its own key order, calling `save_value` for each value; an empty map is just
  // the memoized empty dictionary.
  template <class Map, class SaveValue>
  void dict(const Map& entries, SaveValue&& save_value) {
    save_boundary();
    op('}');
    memoize();
    std::size_t left = entries.size();
    auto it = entries.begin();
    while (left > 0) {
      // Items are stored in batches of up to 1000. A batch of one uses SETITEM without a mark:
      // 2001 entries give two marked batches of 1000 and then a single item.
      const std::size_t batch = std::min<std::size_t>(left, 1000);
      if (batch > 1) mark();
      for (std::size_t k = 0; k < batch; ++k, ++it) {
        text(it->first);
        save_value(it->second);
      }
      op(batch > 1 ? 'u' : 's');
      left -= batch;
    }
  }
  void dict_of(const ZIdudWeights& weights) {
    // The outer level maps node names to roles, the inner one roles to arrays. Role names repeated
    // across nodes are fetched from the memo.
    dict(weights, [&](const auto& roles) { dict(roles, [&](const NdArray& a) { array(a); }); });
  }

  NpyOptions options_;
  // Finished output; under protocol 4 it lags behind by whatever is still in frame_.
  std::vector<std::uint8_t> out_;
  std::vector<std::uint8_t> frame_;
  std::uint32_t next_memo_ = 0;
  // Key to memo index, kept apart by kind so that a text and a global or dtype with the same
  // spelling cannot be confused.
  std::map<std::string, std::uint32_t> texts_, globals_, dtypes_, shared_bytes_;
};

// Creates the attribute when the node lacks it, so the setters below work on new and existing keys
// alike.
zidud_ir::AttrValue& attr(zidud_ir::NodeDef& node, const std::string& key) {
  return (*node.mutable_attr())[key];
}

}  // namespace

std::vector<std::uint8_t> npy_weights_bytes(const ZIdudWeights& weights,
                                            const NpyOptions& options) {
  // The pickle follows the .npy header directly; the header's descr '|O' and shape () announce a
  // single pickled object, matching the 0-d array that dump writes.
  const std::vector<std::uint8_t> pickle = Pickler(options).dump(weights);
  std::vector<std::uint8_t> out =
      array_file::header_bytes("{'descr': '|O', 'fortran_order': False, 'shape': (), }");
  out.insert(out.end(), pickle.begin(), pickle.end());
  return out;
}

// Replaces the dimensions already there; an empty list leaves a shape with none, a scalar.
void set_tensor_shape(zidud_ir::TensorShape& shape, const IntList& dims) {
  shape.clear_dim();
  for (const auto d : dims) shape.add_dim()->set_size(d);
}

void set_output_shapes(zidud_ir::NodeDef& node, const std::vector<IntList>& shapes) {
  auto* list = attr(node, "_output_shapes").mutable_list();
  // Cleared first, so a second call replaces the recorded shapes instead of adding outputs.
  list->clear_shape();
  for (const auto& s : shapes) set_tensor_shape(*list->add_shape(), s);
}
void set_output_shape_of_unknown_rank(zidud_ir::NodeDef& node) {
  auto* list = attr(node, "_output_shapes").mutable_list();
  list->clear_shape();
  list->add_shape()->set_unknown_rank(true);
}
void set_attr_int(zidud_ir::NodeDef& node, const std::string& key, std::int64_t value) {
  attr(node, key).set_i(value);
}
void set_attr_float(zidud_ir::NodeDef& node, const std::string& key, float value) {
  attr(node, key).set_f(value);
}
void set_attr_bool(zidud_ir::NodeDef& node, const std::string& key, bool value) {
  attr(node, key).set_b(value);
}
void set_attr_string(zidud_ir::NodeDef& node, const std::string& key, const std::string& value) {
  attr(node, key).set_s(value);
}
void set_attr_ints(zidud_ir::NodeDef& node, const std::string& key, const IntList& values) {
  auto* list = attr(node, key).mutable_list();
  list->clear_i();
  for (const auto v : values) list->add_i(v);
}
void set_attr_floats(zidud_ir::NodeDef& node, const std::string& key, const std::vector<float>& values) {
  auto* list = attr(node, key).mutable_list();
  list->clear_f();
  for (const auto v : values) list->add_f(v);
}
void set_attr_shape(zidud_ir::NodeDef& node, const std::string& key, const IntList& dims) {
  set_tensor_shape(*attr(node, key).mutable_shape(), dims);
}
void set_attr_type(zidud_ir::NodeDef& node, const std::string& key, int code) {
  attr(node, key).set_type(static_cast<zidud_ir::DataType>(code));
}
zidud_ir::LiteralTensor& attr_tensor(zidud_ir::NodeDef& node, const std::string& key) {
  return *attr(node, key).mutable_tensor();
}

// The node belongs to the graph, and the returned reference lets the caller add attributes in
// place. Names are not checked for duplicates, nor inputs for existence.
zidud_ir::NodeDef& ZIdudModelBuilder::node(const std::string& name, const std::string& op,
                                           const TextList& inputs) {
  zidud_ir::NodeDef* n = graph_.add_node();
  n->set_name(name);
  n->set_op(op);
  for (const auto& input : inputs) n->add_input(input);
  return *n;
}

zidud_ir::NodeDef& ZIdudModelBuilder::op(const std::string& name, const std::string& op,
                                         const TextList& inputs, const IntList& output_shape) {
  zidud_ir::NodeDef& n = node(name, op, inputs);
  set_output_shapes(n, {output_shape});
  return n;
}

zidud_ir::NodeDef& ZIdudModelBuilder::data_input(const std::string& name, const IntList& shape) {
  zidud_ir::NodeDef& n = node(name, "DataInput");
  set_attr_shape(n, "shape", shape);
  // A copy is changed, so "shape" keeps the real batch size while the recorded output has -1: [1,
  // 8, 8, 3] is recorded as [-1, 8, 8, 3]. A scalar input has no first dimension to replace.
  IntList recorded = shape;
  if (!recorded.empty()) recorded[0] = -1;
  set_output_shapes(n, {recorded});
  return n;
}

zidud_ir::NodeDef& ZIdudModelBuilder::const_float(const std::string& name, const IntList& shape,
                                                  const std::vector<float>& values, int code) {
  zidud_ir::NodeDef& n = node(name, "Const");
  auto& t = attr_tensor(n, "value");
  // `code` sets only the recorded type; the content below stays four bytes per float whatever it
  // says.
  t.set_dtype(static_cast<zidud_ir::DataType>(code));
  set_tensor_shape(*t.mutable_tensor_shape(), shape);
  // The values' memory is copied as it is, in the host's byte order, and their number is not
  // compared with the shape.
  t.set_tensor_content(std::string(reinterpret_cast<const char*>(values.data()), values.size() * 4));
  set_output_shapes(n, {shape});
  return n;
}

zidud_ir::NodeDef& ZIdudModelBuilder::const_int(const std::string& name, const IntList& shape,
                                                const std::vector<std::int32_t>& values) {
  zidud_ir::NodeDef& n = node(name, "Const");
  auto& t = attr_tensor(n, "value");
  t.set_dtype(zidud_ir::DT_INT32);
  set_tensor_shape(*t.mutable_tensor_shape(), shape);
  t.set_tensor_content(std::string(reinterpret_cast<const char*>(values.data()), values.size() * 4));
  set_output_shapes(n, {shape});
  return n;
}

zidud_ir::NodeDef& ZIdudModelBuilder::const_double(const std::string& name, const IntList& shape,
                                                   const std::vector<double>& values) {
  zidud_ir::NodeDef& n = node(name, "Const");
  auto& t = attr_tensor(n, "value");
  t.set_dtype(zidud_ir::DT_FLOAT64);
  set_tensor_shape(*t.mutable_tensor_shape(), shape);
  t.set_tensor_content(std::string(reinterpret_cast<const char*>(values.data()), values.size() * 8));
  set_output_shapes(n, {shape});
  return n;
}

// A second array for the same node and role replaces the first.
void ZIdudModelBuilder::weight(const std::string& node, const std::string& role, NdArray array) {
  weights_[node][role] = std::move(array);
}

// (Serialised deterministically: the attributes of a node, a map, in the order of their names, so
// that one graph gives one file.)
std::string ZIdudModelBuilder::graph_bytes() const {
  std::string bytes;
  {
    // The inner scope matters: the coded stream hands back its unused buffer space when destroyed,
    // and only then does `bytes` have its final length.
    google::protobuf::io::StringOutputStream stream(&bytes);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    if (!graph_.SerializeToCodedStream(&coded)) throw std::runtime_error("cannot serialise the graph");
  }
  return bytes;
}

// Existing files are overwritten; the scope around the graph file closes it before the weights are
// begun.
void ZIdudModelBuilder::write(const std::string& prefix, const NpyOptions& options) const {
  {
    std::ofstream out(prefix + ".pb", std::ios::binary | std::ios::trunc);
    const std::string bytes = graph_bytes();
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Covers a failed open as well, since writing to a stream that did not open leaves it in a
    // failed state.
    if (!out) throw std::runtime_error("cannot write " + prefix + ".pb");
  }
  // A model without weights gets no .npy, and one already present under this prefix is left
  // untouched.
  if (weights_.empty()) return;
  std::ofstream out(prefix + ".npy", std::ios::binary | std::ios::trunc);
  const auto bytes = npy_weights_bytes(weights_, options);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + prefix + ".npy");
}

}  // namespace kestrova_qnf::testsupport
