# Deployment settings: the update endpoint and the update public key.
#
# Both are compiled into the shell. Configure checks their form only; whether the
# endpoint is https is the shell's own start-up check, so that a test variant with an
# http:// endpoint can be built and shown to refuse to start.
#
# The default key is the development key of tests/fixtures/dev-update-key, whose secret
# key is in the repository. A build that points at any other endpoint must bring its own
# key: configure refuses the development key there unless TALLYVOX_ALLOW_DEV_KEY=ON.

set(TALLYVOX_DEFAULT_UPDATE_ENDPOINT "https://releases.tallyvox.invalid/tallyvox-releases/updates/latest.json")
# base64 of tests/fixtures/dev-update-key/minisign.pub (the tests check that they agree).
set(TALLYVOX_DEV_UPDATE_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IEUzNzk5OTNBQzA3N0REMEYKUldRUDNYZkFPcGw1NDFTZU93b1gwUS9mNG80NEpvQWZHc3p6NktZVU8rVjd1QU51QUEvQ0ZQc3IK")

set(TALLYVOX_UPDATE_ENDPOINT "${TALLYVOX_DEFAULT_UPDATE_ENDPOINT}" CACHE STRING "The one update endpoint URL")
set(TALLYVOX_UPDATE_PUBKEY "${TALLYVOX_DEV_UPDATE_PUBKEY}" CACHE STRING
    "The update public key: base64 (no line breaks) of a minisign public-key file")
# An empty key means the default, also in build trees configured before it had one.
if(TALLYVOX_UPDATE_PUBKEY STREQUAL "")
  set_property(CACHE TALLYVOX_UPDATE_PUBKEY PROPERTY VALUE "${TALLYVOX_DEV_UPDATE_PUBKEY}")
endif()
option(TALLYVOX_ALLOW_DEV_KEY "Allow the development key with a non-default endpoint (test builds only)" OFF)

# scheme://host[:port][/path][?query][#fragment]. Whitespace, quotes and backslashes are
# refused outright: the value ends up in a C++ string literal.
function(_tvx_check_endpoint url)
  set(scheme "[A-Za-z][A-Za-z0-9+.-]*")
  set(userinfo "([^/?#@\"\\\\ \t\r\n]*@)?")
  set(host "([^/?#@:\"\\\\ \t\r\n]+|\\[[0-9A-Fa-f:.]+\\])")
  set(port "(:[0-9]*)?")
  set(rest "([/?#][^\"\\\\ \t\r\n]*)?")
  if(NOT url MATCHES "^${scheme}://${userinfo}${host}${port}${rest}$")
    message(FATAL_ERROR
      "TALLYVOX_UPDATE_ENDPOINT is not a URL (expected scheme://host/path): \"${url}\"")
  endif()
endfunction()

# Decodes standard base64 `b64` with coreutils' base64 into `out_file`; fails naming `var`.
function(_tvx_base64_decode var b64 out_file what)
  string(LENGTH "${b64}" len)
  math(EXPR rem "${len} % 4")
  if(len EQUAL 0 OR NOT rem EQUAL 0 OR NOT b64 MATCHES "^[A-Za-z0-9+/]+(=|==)?$")
    message(FATAL_ERROR "${var} is not standard base64 without line breaks (${what})")
  endif()
  file(WRITE "${out_file}.in" "${b64}")
  execute_process(COMMAND base64 -d
                  INPUT_FILE "${out_file}.in" OUTPUT_FILE "${out_file}"
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  file(REMOVE "${out_file}.in")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${var} does not decode as base64 (${what}): ${err}")
  endif()
endfunction()

# Sets `out_key_hex` to the 42 key bytes (hex) of the minisign public-key text in `b64`.
function(_tvx_check_pubkey var b64 out_key_hex)
  set(dir "${CMAKE_BINARY_DIR}/CMakeFiles/tallyvox-deployment")
  file(MAKE_DIRECTORY "${dir}")
  _tvx_base64_decode(${var} "${b64}" "${dir}/pubkey.txt" "the key")
  file(SIZE "${dir}/pubkey.txt" size)
  file(READ "${dir}/pubkey.txt" text)
  string(LENGTH "${text}" text_len)
  # A NUL byte would cut the text short; the key text is plain ASCII.
  if(NOT size EQUAL text_len OR NOT text MATCHES "^untrusted comment: [^\r\n]*\n([A-Za-z0-9+/=]+)\r?\n?$")
    message(FATAL_ERROR
      "${var} is not a minisign public key: expected base64 of a comment line "
      "(\"untrusted comment: ...\") followed by the key line")
  endif()
  set(key_line "${CMAKE_MATCH_1}")
  _tvx_base64_decode(${var} "${key_line}" "${dir}/pubkey.bin" "its key line")
  file(SIZE "${dir}/pubkey.bin" key_size)
  file(READ "${dir}/pubkey.bin" key_hex HEX)
  file(REMOVE "${dir}/pubkey.txt" "${dir}/pubkey.bin")
  if(NOT key_size EQUAL 42 OR NOT key_hex MATCHES "^4564")
    message(FATAL_ERROR
      "${var} is not a minisign public key: its key line must decode to 42 bytes "
      "beginning with \"Ed\" (got ${key_size} bytes)")
  endif()
  set(${out_key_hex} "${key_hex}" PARENT_SCOPE)
endfunction()

_tvx_check_endpoint("${TALLYVOX_UPDATE_ENDPOINT}")
_tvx_check_pubkey(TALLYVOX_UPDATE_PUBKEY "${TALLYVOX_UPDATE_PUBKEY}" _tvx_key_hex)
_tvx_check_pubkey(TALLYVOX_DEV_UPDATE_PUBKEY "${TALLYVOX_DEV_UPDATE_PUBKEY}" _tvx_dev_key_hex)

# Compared by key bytes, so a rewritten comment line does not hide the development key.
if(_tvx_key_hex STREQUAL _tvx_dev_key_hex
   AND NOT TALLYVOX_UPDATE_ENDPOINT STREQUAL TALLYVOX_DEFAULT_UPDATE_ENDPOINT
   AND NOT TALLYVOX_ALLOW_DEV_KEY)
  message(FATAL_ERROR
    "TALLYVOX_UPDATE_PUBKEY is the development key (its secret key is in the repository), "
    "but TALLYVOX_UPDATE_ENDPOINT is not the default endpoint: pass the release public key, "
    "or -DTALLYVOX_ALLOW_DEV_KEY=ON for a test build")
endif()
unset(_tvx_key_hex)
unset(_tvx_dev_key_hex)
