#pragma once
// The restricted pickle reader behind the weights file (see weights_file.hpp): the objects
// it can make and the stack machine that makes them. Internal to the ZIdud reader.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova_qnf/core/ndarray.hpp"

namespace kestrova_qnf::zidud::pickle {

// The globals a weights file may name, each modelled by a constructor of our own.
enum class Global {
  reconstruct,    // numpy.core.multiarray._reconstruct / numpy._core.multiarray._reconstruct
  ndarray,        // numpy.ndarray (only as the first argument of _reconstruct)
  dtype,          // numpy.dtype
  codecs_encode,  // _codecs.encode(text, "latin1"): Python 3 byte strings under protocol 2
  bytes,          // __builtin__.bytes / builtins.bytes: only bytes() (an empty byte string)
};

struct Object;
using Ref = std::shared_ptr<Object>;

// A byte string: a view of the file's bytes, or bytes of our own kept alive by `owner`.
struct ByteString {
  std::shared_ptr<const void> owner;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::string_view view() const { return {reinterpret_cast<const char*>(data), size}; }
};

struct Object {
  enum class Kind {
    none, boolean, integer, real, text, bytes,
    py2_string,  // a Python 2 str: bytes, read as Latin-1 where text is needed
    tuple, list, dict, global, dtype, array
  };
  Kind kind = Kind::none;

  bool boolean = false;
  std::int64_t integer = 0;
  double real = 0.0;
  std::string text;          // text (UTF-8)
  ByteString bytes;          // bytes, py2_string
  std::vector<Ref> items;    // tuple, list
  std::map<std::string, Ref> dict;  // dict (text keys; a repeated key keeps the last value)
  Global global = Global::ndarray;

  // dtype: the type code ("f4", "O8", ...) and the byte order that its state gives.
  std::string typestr;
  char byteorder = '=';
  // dtype and array: whether BUILD has given the state (it may only once).
  bool built = false;
  // array: a numeric array, or for the object type the list of its items.
  bool object_array = false;
  NdArray array;
  Shape shape;
  Ref object_items;

  // Set once the object has been put into a container (or a state or argument tuple); a
  // sealed object can no longer be changed, so no object can come to contain itself.
  bool sealed = false;
  // Containers: 1 + the depth of the deepest item; 0 for everything else.
  int depth = 0;
};

// Runs the stream up to STOP and returns the object it leaves. `owner` keeps the stream's
// bytes alive for byte strings and arrays that view them; `what` names the file in errors.
Ref run(std::shared_ptr<const void> owner, std::span<const std::uint8_t> stream,
        const std::string& what);

// Text of a text or Python 2 string object (Latin-1 read as code points); ValueError for
// anything else. `role` names the value in the message.
std::string text_of(const Object& obj, std::string_view role, const std::string& what);

}  // namespace kestrova_qnf::zidud::pickle
