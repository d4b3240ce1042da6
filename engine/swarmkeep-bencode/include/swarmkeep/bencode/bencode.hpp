// Bencode (BEP 3) for the engine: one include for the reader, the writer and the
// owned value tree. Link the CMake target swarmkeep_bencode; namespace
// swarmkeep_bencode.
//
// Reading (swarmkeep/bencode/decode.hpp, value.hpp), zero-copy over borrowed bytes:
//   Result<Value>  decode(ByteView | std::string_view)          whole input = one value
//   Result<Prefix> decode_prefix(ByteView | std::string_view)   {value, consumed}
//   Value: type(), raw() (exact input bytes), if_integer/if_bytes/if_string/
//          if_list/if_dict (null when another type), to_integer/to_bytes/... (Result)
//   Dict:  entries() sorted by key; find(key) -> const Value*;
//          get_integer/get_bytes/get_string/get_list/get_dict(key)  required keys
//          find_integer/find_bytes/find_string/find_list/find_dict(key)  optional
//   Errors: swarmkeep::base::Error, kind protocol, code() an Errc (errc.hpp);
//          is_truncated(error) says more input may complete the value.
// Writing (swarmkeep/bencode/writer.hpp): Writer over a ByteBuffer (grows) or a
//   std::span<std::byte> (fixed; overflow "failed to write whole buffer"):
//   integer, bytes, string, begin_list, begin_dict, key, end, raw(encoded),
//   value(const Value&), fail(error); finish() -> Result<size_t>.
//   Keys must come in ascending byte order.
// Owned tree (swarmkeep/bencode/bencode_value.hpp): BencodeValue {Int, Bytes,
//   List, Dict}; encode(ByteBuffer&) sorts dictionary keys.
// Helpers (bytes.hpp): ByteView, ByteBuffer, as_bytes, as_text, compare_bytes.
#pragma once

#include "swarmkeep/bencode/bencode_value.hpp"
#include "swarmkeep/bencode/bytes.hpp"
#include "swarmkeep/bencode/decode.hpp"
#include "swarmkeep/bencode/errc.hpp"
#include "swarmkeep/bencode/value.hpp"
#include "swarmkeep/bencode/writer.hpp"
