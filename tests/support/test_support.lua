-- The Lua helpers that every test host shares: the Lua test scripts, the
-- re-entrancy children, the soak run, the threads worker, the C++ test host
-- and the fuzz targets (which compile this file in and run it as a chunk).
--
--   local S = require "test_support"
--
-- S.same(a, b) is the one deep equality of the tests. It returns true, or
-- false and "<path>: <why>" at the first difference. Its rules:
--   numbers    NaN equals NaN; -0 and 0 differ. The marshal stream keeps the
--              sign of a zero; the block stream writes -0 as the integer 0,
--              so what a block stream test expects back is 0.
--   tables     raw access only: no metamethod runs, and metatables are not
--              compared (S.same_graph compares them where a stream keeps
--              them). A key that is not a table or a function is looked up
--              as itself; an object key is paired with an object key of the
--              other table that is the same by these rules and holds the same
--              value, so keys copied by content compare by content.
--   cycles     a pair of tables already under comparison counts as the same,
--              so cyclic values end; one table may match several copies (the
--              block stream copies a shared table once for each reference).
--   the rest   functions, userdata and threads equal only themselves.
-- Identity structure (one object of the original is one object of the copy)
-- is S.same_graph's: see there.
--
-- Everything the helpers call is taken when the chunk runs, so they still
-- work in a state whose globals are fenced afterwards. A state without io,
-- os or debug gets the helpers that need none of them.
local type, pairs, next, ipairs, rawget, getmetatable, tostring, tonumber, error, select, pcall, require =
  type, pairs, next, ipairs, rawget, getmetatable, tostring, tonumber, error, select, pcall, require
local newproxy, print = newproxy, print
local format, char, byte, gsub, dump, rep = string.format, string.char, string.byte, string.gsub, string.dump, string.rep
local find, match, gmatch, sub = string.find, string.match, string.gmatch, string.sub
local floor, frexp, huge = math and math.floor, math and math.frexp, math and math.huge
local random, randomseed = math and math.random, math and math.randomseed
local unpack = unpack
local sort, concat = table.sort, table.concat
local io, jit = io, jit
local debug_getupvalue = debug and debug.getupvalue

local S = {}

S.is_luajit = type(jit) == "table"

-- A value in a message: strings quoted, numbers exact, the sign of a zero shown.
local function describe(v)
  local t = type(v)
  if t == "number" then
    if v ~= v then return "nan" end
    if v == 0 then return 1 / v > 0 and "0" or "-0" end
    return format("%.17g", v)
  elseif t == "string" then
    return format("%q", v)
  end
  return tostring(v)
end
S.describe = describe

local function same_number(a, b)
  if a ~= a then return b ~= b end
  if a == 0 and b == 0 then return 1 / a == 1 / b end
  return a == b
end
S.same_number = same_number

local function is_object(v)
  return type(v) == "table" or type(v) == "function"
end

-- seen[a][b] is true while (or once) tables a and b are compared; `log`
-- lists the pairs in order, so that a failed trial pairing of object keys
-- can take back what it assumed. A difference comes back as the path below
-- a and b and the reason, built only on the way out.
local function same_value(a, b, seen, log)
  local ta, tb = type(a), type(b)
  if ta ~= tb then return false, ": " .. ta .. " " .. describe(a) .. " is " .. tb .. " " .. describe(b) end
  if ta == "number" then
    if same_number(a, b) then return true end
    return false, ": " .. describe(a) .. " is " .. describe(b)
  end
  if a == b then return true end
  if ta ~= "table" then return false, ": " .. describe(a) .. " is " .. describe(b) end
  local pairs_of = seen[a]
  if pairs_of == nil then
    pairs_of = {}
    seen[a] = pairs_of
  end
  if pairs_of[b] then return true end
  pairs_of[b] = true
  log[#log + 1] = a
  log[#log + 1] = b

  local object_keys
  for k, v in next, a do
    local w = rawget(b, k)
    if w == nil then
      if not is_object(k) then return false, "[" .. describe(k) .. "]: missing" end
      object_keys = object_keys or {}
      object_keys[#object_keys + 1] = k
    else
      local ok, why = same_value(v, w, seen, log)
      if not ok then return false, "[" .. describe(k) .. "]" .. why end
    end
  end
  -- Keys of b that a lacks: the object keys among them are the candidates
  -- for a's unmatched object keys.
  local candidates
  for k in next, b do
    if rawget(a, k) == nil then
      if not is_object(k) then return false, "[" .. describe(k) .. "]: not expected" end
      candidates = candidates or {}
      candidates[#candidates + 1] = k
    end
  end
  local count, offered = object_keys and #object_keys or 0, candidates and #candidates or 0
  if count ~= offered then return false, ": " .. count .. " object keys are " .. offered end
  for i = 1, count do
    local k, found = object_keys[i], nil
    for j = 1, offered do
      local kb = candidates[j]
      if kb ~= false then
        local mark = #log
        if same_value(k, kb, seen, log) and same_value(rawget(a, k), rawget(b, kb), seen, log) then
          found = j
          break
        end
        for m = #log, mark + 1, -2 do
          seen[log[m - 1]][log[m]] = nil
          log[m], log[m - 1] = nil, nil
        end
      end
    end
    if found == nil then return false, "[key " .. describe(k) .. "]: no key of the same content" end
    candidates[found] = false
  end
  return true
end

function S.same(a, b, path)
  local ok, why = same_value(a, b, {}, {})
  if ok then return true end
  return false, (path or "value") .. why
end

-- Raises "<what>: <path>: <why>" unless S.same(actual, expected).
function S.assert_same(actual, expected, what, level)
  local ok, why = S.same(actual, expected)
  if not ok then error((what and what .. ": " or "") .. why, (level or 1) + 1) end
end

-- The message without the "chunk:line: " position that luaL_error adds.
function S.message(err)
  return (gsub(tostring(err), "^[^:]*:%d+: ", ""))
end

-- Four bytes, least significant first: the length word of a flat buffer, a
-- size field of a marshal string.
function S.u32(n)
  return char(n % 256, floor(n / 256) % 256, floor(n / 65536) % 256, floor(n / 16777216) % 256)
end

-- The 32-bit little-endian number at byte `at` (1-based) of s.
function S.read_u32(s, at)
  local a, b, c, d = byte(s, at, at + 3)
  return a + b * 256 + c * 65536 + d * 16777216
end

-- The 8 bytes both streams write for a number: its IEEE 754 pattern, least
-- significant byte first (a NaN as the quiet NaN 7ff8...).
function S.double(x)
  local sign, e, m = 0, 0, 0
  if x ~= x then
    e, m = 2047, 2 ^ 51
  else
    if x < 0 or (x == 0 and 1 / x < 0) then sign, x = 128, -x end
    if x == huge then
      e = 2047
    elseif x ~= 0 then
      local fraction, exponent = frexp(x)
      e = exponent + 1022
      if e <= 0 then
        e, m = 0, x * 2 ^ 1022 * 2 ^ 52
      else
        m = (fraction * 2 - 1) * 2 ^ 52
      end
    end
  end
  local bytes = {}
  for i = 1, 6 do
    bytes[i] = m % 256
    m = floor(m / 256)
  end
  bytes[7] = (e % 16) * 16 + m
  bytes[8] = sign + floor(e / 16)
  return char(unpack(bytes, 1, 8))
end

-- Hex text of a byte string, as dump prints it: "0a 01 ".
function S.hex(bytes)
  return (gsub(bytes, ".", function(c) return format("%02x ", byte(c)) end))
end

-- The bytes of hex text; blanks between the pairs are ignored.
function S.from_hex(text)
  return (gsub(gsub(text, "%s", ""), "%x%x", function(h) return char(tonumber(h, 16)) end))
end

-- The whole of a file, in binary; nil and the message when it cannot be read.
function S.read_file(path)
  local f, err = io.open(path, "rb")
  if not f then return nil, err end
  local s = f:read("*a")
  f:close()
  return s
end

function S.write_file(path, bytes)
  local f = assert(io.open(path, "wb"))
  f:write(bytes)
  f:close()
end

-- `depth` tables, each the only element of the one around it: {{{inner}}}
-- for 3, the innermost being the table `inner` (a new empty one by default).
function S.nested(depth, inner)
  local t = inner or {}
  for _ = 2, depth do t = {t} end
  return t
end

-- Frees a flat buffer of serialize: the host owns it and no Lua function
-- frees it. LuaJIT's FFI calls the C library's free; PUC Lua has no way to,
-- and its buffers stay allocated to the end of the process (the sanitized
-- test build tells LeakSanitizer about exactly that allocation site under
-- lua5.1: tests/sanitize/lsan-flat-buffers.supp).
local ffi_free
function S.free_flat(flat)
  if S.is_luajit and flat ~= nil then
    if not ffi_free then
      local ffi = require "ffi"
      pcall(ffi.cdef, "void free(void *);")
      ffi_free = ffi.C.free
    end
    ffi_free(flat)
  end
end

-- S.same_graph(original, copy, options) compares an object graph with its
-- copy (a marshal round trip, a clone) for the same identity structure: the
-- walk keeps a one-to-one map between the tables and functions of the two,
-- so one object of the original is one object of the copy and two are two,
-- and each pair has equal contents (numbers by S.same's rules). It raises
-- "<path>: <why>" at the first difference. Options, all optional:
--   path        the name of the root in messages (default "value")
--   constants   set of objects that must come through as themselves
--   label       function(object) -> a name that survives the copy, or nil;
--               labels must match, and object keys are paired by label
--   getupvalue  function(f, i) -> tag, value, with tag nil past the last
--               upvalue; tags must match (default debug.getupvalue, whose
--               tag is the upvalue's name)

-- A table whose copy its metatable's __persist hook rebuilt: only the
-- metatable must match, the contents are the hook's.
local function persisted(t)
  local meta = getmetatable(t)
  return type(meta) == "table" and rawget(meta, "__persist") ~= nil
end

-- What an object looks like two levels down, to find an object key of one
-- graph among the keys of the other when it has no label.
local function print_of(v, depth)
  local t = type(v)
  if t == "function" then return "F" .. dump(v) end
  if t ~= "table" then return type(v) .. ":" .. describe(v) end
  if depth == 0 then return "T" end
  local parts = {}
  for k, x in pairs(v) do parts[#parts + 1] = print_of(k, depth - 1) .. "=" .. print_of(x, depth - 1) end
  sort(parts)
  return "T{" .. concat(parts, ",") .. "}"
end

function S.same_graph(original, copy, options)
  options = options or {}
  local constants = options.constants or {}
  local label = options.label or function() end
  local getupvalue = options.getupvalue or debug_getupvalue
  local map, back = {}, {}

  local function key_print(k)
    local name = label(k)
    if name ~= nil then return "L" .. describe(name) end
    return print_of(k, 2)
  end

  local compare

  -- The keys of a table, in an array. The walk recurses from a loop over
  -- them, not from inside a traversal: under LuaJIT 2.1's JIT a traversal
  -- that the walk re-entered deep down was seen to stop early.
  local function keys_of(t)
    local keys = {}
    for k in pairs(t) do keys[#keys + 1] = k end
    return keys
  end

  local function group_objects(keys)
    local groups = {}
    for _, k in ipairs(keys) do
      if is_object(k) then
        local p = key_print(k)
        groups[p] = groups[p] or {}
        groups[p][#groups[p] + 1] = k
      end
    end
    return groups
  end

  local function compare_pairs(a, b, path)
    local fail = function(why) error(path .. ": " .. why, 0) end
    local keys_a, keys_b = keys_of(a), keys_of(b)
    local count_a, count_b = #keys_a, #keys_b
    for _, k in ipairs(keys_a) do
      if not is_object(k) then compare(rawget(a, k), rawget(b, k), path .. "." .. describe(k)) end
    end
    local groups_a, groups_b = group_objects(keys_a), group_objects(keys_b)
    if count_a ~= count_b then fail(count_a .. " pairs became " .. count_b) end
    for p, keys in pairs(groups_a) do
      local other = groups_b[p]
      local name = describe(label(keys[1]) or type(keys[1]))
      if other == nil or #other ~= #keys then fail("key " .. name .. " is missing") end
      -- Keys that look alike are paired only when that is certain: one of a
      -- kind, or already mapped by the walk.
      for _, k in pairs(keys) do
        local kb = map[k] or (#keys == 1 and other[1] or nil)
        if kb ~= nil then
          if rawget(b, kb) == nil then fail("key " .. name .. " is missing") end
          compare(k, kb, path .. "[key " .. name .. "]")
          compare(rawget(a, k), rawget(b, kb), path .. "[" .. name .. "]")
        end
      end
    end
  end

  compare = function(a, b, path)
    local fail = function(why) error(path .. ": " .. why, 0) end
    if type(a) ~= type(b) then fail("type " .. type(a) .. " became " .. type(b)) end
    if not is_object(a) then
      if type(a) == "number" then
        if not same_number(a, b) then fail(describe(a) .. " became " .. describe(b)) end
      elseif a ~= b then
        fail(describe(a) .. " became " .. describe(b))
      end
      return
    end
    local name = label(a)
    local named = name ~= nil and " (" .. tostring(name) .. ")" or ""
    if map[a] ~= nil then
      if map[a] ~= b then fail("one object became two" .. named) end
      return
    end
    if back[b] ~= nil then fail("two objects became one" .. named) end
    map[a], back[b] = b, a
    if constants[a] then
      if a ~= b then fail("a constant was copied" .. named) end
      return
    end
    if a == b then fail("an object was not copied" .. named) end
    if name ~= label(b) then fail("label " .. tostring(name) .. " became " .. tostring(label(b))) end
    if type(a) == "function" then
      if dump(a) ~= dump(b) then fail("another chunk") end
      local i = 1
      while true do
        local tag, x = getupvalue(a, i)
        local tag_b, y = getupvalue(b, i)
        if tag ~= tag_b then fail("upvalue " .. i .. " is " .. tostring(tag_b) .. ", not " .. tostring(tag)) end
        if tag == nil then return end
        compare(x, y, path .. "^" .. (type(tag) == "string" and tag or i))
        i = i + 1
      end
    end
    if persisted(a) then
      compare(getmetatable(a), getmetatable(b), path .. "<meta>")
      return
    end
    compare_pairs(a, b, path)
  end

  compare(original, copy, options.path or "value")
end

-- The name an object of S.random_graph carries through a copy: a table's
-- field id, a function's first upvalue when that is a string. Given to
-- S.same_graph as its label option, it pairs each object of a copy with its
-- original.
function S.label(v)
  local t = type(v)
  if t == "table" then return rawget(v, "id") end
  if t == "function" and debug_getupvalue then
    local _, first = debug_getupvalue(v, 1)
    if type(first) == "string" then return first end
  end
end

-- S.random_graph(seed, rebuilt_apart) -> root, constants: the object graph
-- that seed makes, and a list of constants for it. Every object is in root
-- and carries an S.label: tables with up to eight fields, whose keys and
-- values are objects or scalars of every kind; closures made in pairs that
-- share their variables and hold objects made after them, themselves
-- included, and sometimes a nil upvalue; recursive functions; tables that a
-- hook persists, one metatable for all, whose own fields would raise if
-- walked. The constants are some of the objects, one perhaps listed twice,
-- and at times a string. A copy of root has root's identity structure.
-- rebuilt_apart adds what only an encoding can be checked on, as the copy is
-- what the hooks rebuild: full userdata persisted by a hook, and tables
-- whose hook's function refers back to them. setmetatable stays a global
-- here: a rebuilding function holding it as an upvalue could not be encoded.
local negative_zero = -(tonumber("0"))
local edge_scalars = {0, negative_zero, 1 / 0, -1 / 0, 0 / 0, 2 ^ 53, 1e-300, 1.5, -1, "", "s", "a\0b",
                      rep("long", 100), true, false}

function S.random_graph(seed, rebuilt_apart)
  randomseed(seed)
  local objects = {}
  local function pick() return objects[random(#objects)] end
  local function scalar()
    local r = random(8)
    if r == 1 then return edge_scalars[random(#edge_scalars)] end
    if r == 2 then return random(-1000, 1000) end
    if r == 3 then return random() * 1e6 - 5e5 end
    if r == 4 then return rep(char(random(0, 255)), random(0, 40)) end
    if r == 5 then return random(2) == 1 end
    if r == 6 then return "k" .. random(100) end
    if r == 7 then return 2 ^ random(-1074, 1023) end
    return random(8) + random(0, 1) * 0.5
  end
  local function any() if random(2) == 1 then return pick() end return scalar() end

  local meta = {id = "meta"}
  local hook_id = "hook"
  meta.__persist = function(o)
    local _ = hook_id
    local id = o.id
    return function() local _ = id return setmetatable({id = id, persisted = true}, meta) end
  end
  -- The closures' variables are set once every object exists.
  local fills = {}
  for i = 1, random(3, 25) do
    local r = random(10)
    local o
    if r <= 5 then
      o = {id = "t" .. i}
    elseif r <= 7 then
      local get_id, set_id = "get" .. i, "set" .. i
      local shared, own, extra
      objects[#objects + 1] = function() local _ = get_id return shared, own, extra end
      o = function(v) local _ = set_id shared = v end
      fills[#fills + 1] = function()
        shared, own = any(), any()
        if random(2) == 1 then extra = pick() end
      end
    elseif r == 8 then
      o = setmetatable({id = "p" .. i, persisted = true, ignored = print, hidden = {}}, meta)
    elseif r == 9 and rebuilt_apart and random(2) == 1 then
      o = newproxy(true)
      local rebuild = function() return 1 end
      getmetatable(o).__persist = function() return rebuild end
    elseif r == 9 and rebuilt_apart then
      local keep = scalar()
      o = setmetatable({ignored = print}, {__persist = function(self) return function() return self, keep end end})
    else
      local rec_id = "rec" .. i
      local rec
      rec = function(n) local _ = rec_id if n > 0 then return rec(n - 1) end return n end
      o = rec
    end
    objects[#objects + 1] = o
  end
  for _, fill in ipairs(fills) do fill() end
  for _, o in ipairs(objects) do
    if type(o) == "table" and getmetatable(o) == nil then
      for _ = 1, random(0, 8) do
        local k = random(4) == 1 and pick() or scalar()
        if k == k and k ~= "id" then o[k] = any() end
      end
    end
  end

  local root = {id = "root"}
  for i, o in ipairs(objects) do root[i] = o end
  local constants = {}
  for _, o in ipairs(objects) do
    if random(6) == 1 then constants[#constants + 1] = o end
  end
  if random(3) == 1 then constants[#constants + 1] = meta end
  if random(4) == 1 then constants[#constants + 1] = pick() end
  if random(3) == 1 then constants[#constants + 1] = "not an object" end
  return root, constants
end

-- The entries of a golden corpus file (tests/golden/, whose head says the
-- format), its text given and path for messages: a list of {line, name,
-- lua, check, interpreter, bytes}, check being nil, "encode" or "decode",
-- interpreter nil, "lua5.1" or "luajit". A line that
-- does not fit raises "<path>:<line>: <why>". One reader for both hosts:
-- the C++ test host reads the corpus through it, and the Lua scripts run
-- the same entries under each interpreter.
local function golden_bytes(text, out)
  text = gsub(text, "#.*", "")
  for token in gmatch(text, "%S+") do
    local hex, count = match(token, "^(%x%x)%*(%d+)$")
    if not hex then hex, count = match(token, "^(%x%x)$"), "1" end
    count = tonumber(count)
    if not hex or count == 0 then return false end
    out[#out + 1] = rep(char(tonumber(hex, 16)), count)
  end
  return true
end

function S.golden_corpus(text, path)
  local entries, entry, key, number = {}, nil, nil, 0
  local function fail(why, at) error(path .. ":" .. (at or number) .. ": " .. why, 0) end
  if sub(text, -1) ~= "\n" then text = text .. "\n" end
  for line in gmatch(text, "(.-)\r?\n") do
    number = number + 1
    if find(line, "^#") then
      -- a comment
    elseif not find(line, "%S") then
      key = nil
    elseif find(line, "^== ") then
      entry = {line = number, name = match(line, "^==%s*(.-)%s*$"), lua = {}, bytes = {}}
      entries[#entries + 1] = entry
      key = nil
    else
      if not entry then fail("text before the first entry") end
      local value
      if find(line, "^%s") then
        if not key then fail("indented line outside a field") end
        value = match(line, "^%s*(.-)%s*$")
      else
        key, value = match(line, "^([^:]*):%s*(.-)%s*$")
        if not key then fail("expected 'key: value'") end
      end
      if key == "check" then
        if value ~= "encode" and value ~= "decode" then fail("check is encode or decode") end
        entry.check, key = value, nil
      elseif key == "interpreter" then
        if value ~= "lua5.1" and value ~= "luajit" then fail("interpreter is lua5.1 or luajit") end
        entry.interpreter, key = value, nil
      elseif key == "lua" then
        entry.lua[#entry.lua + 1] = value
      elseif key == "bytes" then
        if not golden_bytes(value, entry.bytes) then fail("bad hex bytes") end
      else
        fail("unknown key '" .. key .. "'")
      end
    end
  end
  for _, e in ipairs(entries) do
    e.lua, e.bytes = concat(e.lua, "\n"), concat(e.bytes)
    if e.lua == "" or e.bytes == "" then fail(e.name .. ": needs lua and bytes", e.line) end
  end
  if #entries == 0 then error(path .. ": no entries", 0) end
  return entries
end

-- Malformed marshal strings: a name, the string, the exact message, and the
-- check that refuses it (a MarshalDecodeFault of marshal_decoder.hpp, by
-- name). The Lua tests check each message under both interpreters; the C++
-- test host, whose build notes the fault, checks which check refused each,
-- where five checks share "bad code". Every size reaches one byte past what
-- is there, or is the largest 4-byte size. Made when asked for: a state
-- without the math library has no S.u32.
function S.malformed_marshal()
  local h, u = S.from_hex, S.u32
  local ONE = "\3" .. h("00 00 00 00 00 00 f0 3f")
  local function upvalues(body) return "\142\6\2" .. u(8) .. "return 1" .. u(#body) .. body end
  return {
    {"the empty string", "", "bad header", "empty"},
    {"another first byte", h("00"), "bad magic", "magic"},
    {"the byte after the magic byte", h("8f 00"), "bad magic", "magic"},
    {"the magic byte alone", h("8e"), "bad code", "short"},
    {"a boolean without its byte", h("8e 01"), "bad code", "short"},
    {"a number one byte short", h("8e 03 00 00 00 00 00 00 f0"), "bad code", "short"},
    {"a string length one byte short", h("8e 04 03 00 00"), "bad code", "short"},
    {"a string one byte shorter than its length", h("8e 04 03 00 00 00 61 62"), "bad code", "short"},
    {"the largest string length", h("8e 04 ff ff ff ff 61 62"), "bad code", "short"},
    {"a table without its sub-tag", h("8e 05"), "bad code", "short"},
    {"a function without its sub-tag", h("8e 06"), "bad code", "short"},
    {"a userdata without its sub-tag", h("8e 07"), "bad code", "short"},
    {"a table reference one byte short", h("8e 05 01 01 00 00"), "bad code", "short"},
    {"a function reference two bytes short", h("8e 06 01 01 00"), "bad code", "short"},
    {"a userdata reference three bytes short", h("8e 07 01 01"), "bad code", "short"},
    {"a body size one byte short", h("8e 05 02 00 00 00"), "bad code", "short"},
    {"a body one byte longer than the string", h("8e 05 02 01 00 00 00"), "bad code", "short"},
    {"the largest body size", h("8e 05 02 ff ff ff ff 00"), "bad code", "short"},
    {"the largest persisted body size", h("8e 05 03 ff ff ff ff 00"), "bad code", "short"},
    {"a persisted userdata's body past the end", h("8e 07 03 05 00 00 00 00"), "bad code", "short"},
    {"the largest chunk size", h("8e 06 02 ff ff ff ff 00"), "bad code", "short"},
    {"a chunk one byte short", h("8e 06 02 06 00 00 00 72 65 74 75 72"), "bad code", "short"},
    {"a chunk without its upvalue body", h("8e 06 02 06 00 00 00 72 65 74 75 72 6e"), "bad code", "short"},
    {"an upvalue body one byte short", h("8e 06 02 06 00 00 00 72 65 74 75 72 6e 01 00 00 00"), "bad code", "short"},
    {"the largest upvalue body size", h("8e 06 02 06 00 00 00 72 65 74 75 72 6e ff ff ff ff 00"), "bad code",
     "short"},
    -- A body ends after a key; a value runs past its body though the outer
    -- string holds the bytes it needs.
    {"a body ending after its key", h("8e 05 02 02 00 00 00 01 01"), "bad code", "short"},
    {"a boolean value past its body", h("8e 05 02 03 00 00 00 01 01 01 01 01"), "bad code", "short"},
    {"a string value past its body", h("8e 05 02 08 00 00 00 01 01 04 05 00 00 00 61 62 63 64 65"), "bad code",
     "short"},
    {"a body ending after its key, the tag of a value behind it", h("8e 05 02 02 00 00 00 01 01 02"), "bad code",
     "short"},
    -- Tags that name no value.
    {"tag 2, a light userdata", h("8e 02"), "bad code", "tag"},
    {"tag 9", h("8e 09"), "bad code", "tag"},
    {"tag 255", h("8e ff"), "bad code", "tag"},
    -- The tag mar_clone's own buffer gives a string passed by reference.
    {"the clone's string tag", "\142\196" .. u(1), "bad code", "tag"},
    {"the clone's string tag in a body", "\142\5\2" .. u(10) .. "\196" .. u(1) .. "\196" .. u(1), "bad code", "tag"},
    -- Table sub-tags other than 1, 2, 3; nothing behind them is read.
    {"table sub-tag 0", h("8e 05 00"), "bad encoded data", "table subtag"},
    {"table sub-tag 4", h("8e 05 04"), "bad encoded data", "table subtag"},
    {"table sub-tag 255", h("8e 05 ff 00 00 00"), "bad encoded data", "table subtag"},
    -- A function's upvalue table whose keys name no upvalue of it.
    {"an upvalue the function does not have", upvalues(ONE .. ONE), "bad code", "upvalue name"},
    {"an upvalue key that is a string", upvalues("\4" .. u(1) .. "a" .. ONE), "bad code", "upvalue key"},
    {"upvalue key 0", upvalues("\3" .. h("00 00 00 00 00 00 00 00") .. ONE), "bad code", "upvalue range"},
    {"upvalue key 256", upvalues("\3" .. h("00 00 00 00 00 00 70 40") .. ONE), "bad code", "upvalue range"},
    {"upvalue key 1.5", upvalues("\3" .. h("00 00 00 00 00 00 f8 3f") .. ONE), "bad code", "upvalue name"},
    -- A reference's tag is its object's type: t.self written as a function
    -- reference to the table means the numbers are off.
    {"a reference whose tag is not its object's type",
     h("8e 05 02 0f 00 00 00 04 04 00 00 00 73 65 6c 66 06 01 01 00 00 00"),
     "constants do not match: reference 1 is a table, the string wants a function", "constants"},
  }
end

return S
