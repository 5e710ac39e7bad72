-- What each thread of the threads host runs in its own Lua state. The host
-- gives every state the global `host` (see threads_host.cpp):
--   host.chain(bytes)   a chain laid out from stream bytes (length word first)
--   host.flat(bytes)    a flat buffer holding the bytes; host.free(flat)
--   host.lud(n)         the light userdata of address n
--   host.fail_after(n)  the next n module allocations of this thread succeed,
--                       the rest fail; a negative n lets all through again
--   host.dumped(n)      dump printed a chain of n value bytes
--   host.field_max(n)   the marshal stream's size limit for this thread;
--                       negative for the real one
-- Every function raises on a wrong result; the host reports the message.
local T = require "Tolvane"
local S = require "test_support"
local W = {}

-- A generator of its own: math.random sits on the C library's one rand()
-- state, which the threads would share.
local function generator(seed)
  local s = seed % 2147483646 + 1
  return function(n)
    s = (s * 16807) % 2147483647
    return s % n
  end
end

local numbers = {
  0, 1, -1, 255, 256, -256, 65535, 65536, -65536, 2147483647, -2147483648,
  4294967296, 2 ^ 40 + 3, -(2 ^ 53), 2 ^ 53, 1.5, -0.0, 1e300, -1e-300,
  2 ^ -1074, 1 / 0, -1 / 0, 0.1,
}

local function text(r, n)
  local bytes = {}
  for i = 1, n do bytes[i] = string.char(r(256)) end
  return table.concat(bytes)
end

-- The marshal stream has no light userdata: `plain` leaves them out.
local function scalar(r, plain)
  local k = r(7)
  if k == 0 then return numbers[r(#numbers) + 1] end
  if k == 1 then return r(2) == 1 end
  if k == 2 then return text(r, r(12)) end
  -- Long enough to cross a block boundary, and sometimes past the decoder's
  -- 256-byte gathering area.
  if k == 3 then return text(r, 100 + r(400)) end
  if k == 4 then return plain and text(r, 3) or host.lud(r(65536) * 4096) end
  if k == 5 then return r(1000000) - 500000 end
  return (r(1000000) - 500000) / 64
end

local function tree(r, depth, plain)
  if depth == 0 or r(3) == 0 then return scalar(r, plain) end
  local t = {}
  for i = 1, r(6) do t[i] = tree(r, depth - 1, plain) end
  for _ = 1, r(5) do
    local key = r(2) == 0 and text(r, 1 + r(8)) or numbers[r(#numbers - 2) + 1]
    if key ~= key or key == 1 / 0 or key == -1 / 0 then key = "inf" end
    t[key] = tree(r, depth - 1, plain)
  end
  return t
end

-- A small record, as a message of a protocol would carry it.
local function record(r, seed)
  return {id = seed, kind = "move", x = r(4096) - 2048, y = r(4096) / 8, live = r(2) == 1, tag = text(r, 6)}
end

-- About a kilobyte, shaped like a JSON document: a list of objects with
-- string, number and boolean fields and a nested list.
local function document(r, seed)
  local items = {}
  for i = 1, 12 do
    items[i] = {name = "item-" .. seed .. "-" .. i, price = r(100000) / 100, stock = r(500),
                tags = {"a" .. r(10), "b" .. r(10)}, active = r(2) == 1}
  end
  return {version = 3, id = seed, items = items, note = text(r, 40)}
end

-- The values a message of `seed` carries: the same for the same seed in every
-- state, which is how a consumer knows what it should have received.
function W.values(seed, plain)
  local r = generator(seed)
  local shape = seed % 3
  if shape == 0 then return {n = 1, record(r, seed)} end
  if shape == 1 then return {n = 1, document(r, seed)} end
  local vals = {n = 1 + r(5)}
  for i = 1, vals.n do vals[i] = r(5) == 0 and nil or tree(r, 4, plain) end
  return vals
end

-- The block stream writes -0 as the integer 0; the marshal stream keeps
-- the sign, and S.same tells the two zeros apart.
local function as_block_stream_returns(v)
  if v == 0 then return 0 end
  if type(v) ~= "table" then return v end
  local t = {}
  for k, x in pairs(v) do t[k] = as_block_stream_returns(x) end
  return t
end

local function check_values(what, seed, got, extra, marshal)
  local want = W.values(seed, marshal)
  if not marshal then want = as_block_stream_returns(want) end
  if extra ~= nil then
    want.n = want.n + 1
    want[want.n] = extra
  end
  if got.n ~= want.n then
    error(string.format("%s of message %d: %d values, expected %d", what, seed, got.n, want.n), 0)
  end
  for i = 1, want.n do
    local same, why = S.same(got[i], want[i])
    if not same then error(string.format("%s of message %d: value %d differs: %s", what, seed, i, why), 0) end
  end
end

local function pack_n(...) return {n = select("#", ...), ...} end

local function raises(expected, fn, ...)
  local ok, err = pcall(fn, ...)
  if ok then error("expected the error " .. expected .. ", but the call succeeded", 2) end
  err = S.message(err)
  if err ~= expected then error("expected the error " .. expected .. ", got " .. err, 2) end
end

local function stream(value_hex)
  local v = S.from_hex(value_hex)
  return S.u32(#v + 4) .. v
end

-- A number whose four bytes are cut to three, and tables nested 70 deep.
local truncated = stream("0a 01 22 01 02 03")
local too_deep = stream(string.rep("0e ", 69) .. "06 00" .. string.rep(" 00", 69))

local function marshal_graph(seed)
  local data = W.values(seed, true)
  local shared = {seed}
  local g = {data = data, a = shared, b = shared}
  g.self = g
  local offset = seed * 2
  g.f = function(x) return x + offset end
  g.p = setmetatable({}, {__persist = function()
    local s = seed
    return function() return {rebuilt = s} end
  end})
  return g
end

local function check_graph(what, seed, g)
  if g.self ~= g then error(what .. ": the cycle is lost", 0) end
  if g.a ~= g.b or g.a[1] ~= seed then error(what .. ": the shared table is lost", 0) end
  if g.f(1) ~= seed * 2 + 1 then error(what .. ": the function's upvalue is lost", 0) end
  if g.p.rebuilt ~= seed then error(what .. ": the persisted object is lost", 0) end
  check_values(what, seed, g.data, nil, true)
end

-- One round of every function in this state alone, the error paths included.
function W.local_round(seed)
  local vals = W.values(seed)

  local chain = T.pack(unpack(vals, 1, vals.n))
  if T.append(chain, seed) ~= chain then error("append returned another chain", 0) end
  local flat, length = T.serialize(chain)
  T.dump(chain)
  host.dumped(length - 4)
  check_values("unpack", seed, pack_n(T.unpack(chain)), seed)
  check_values("deserialize", seed, pack_n(T.deserialize(flat)), seed)
  check_values("deserialize again", seed, pack_n(T.deserialize(flat)), seed)
  host.free(flat)
  check_values("append to nothing", seed, pack_n(T.unpack(T.append(nil, unpack(vals, 1, vals.n)))))

  raises("Unsupport type function to serialize", T.pack, 1, {print})
  local deep = {}
  for _ = 1, 40 do deep = {deep} end
  raises("serialize can't pack too depth table", T.pack, deep)
  raises("light userdata address does not fit in 4 bytes", T.pack, host.lud(2 ^ 33))
  -- A failed append releases the whole chain: the heap count at the end shows it.
  raises("Unsupport type thread to serialize", T.append, T.pack(vals[1]), coroutine.create(function() end))
  raises("Need a block to unpack", T.unpack, nil)
  raises("Invalid serialize stream 3 (line:461)", T.unpack, host.chain(truncated))
  raises("serialize stream nested too deep (limit is 64 levels)", T.unpack, host.chain(too_deep))
  local bad = host.flat(truncated)
  raises("Invalid serialize stream 3 (line:461)", T.deserialize, bad)
  host.free(bad)
  raises("deserialize null pointer", T.deserialize, nil)
  raises("dump null pointer", T.serialize, nil)
  raises("dump null pointer", T.dump, nil)

  host.fail_after(1)
  raises("not enough memory for a block", T.pack, string.rep("x", 300))
  host.fail_after(-1)
  -- A double: 4 bytes of length word, a type byte and 8 bytes.
  local kept = T.pack(seed + 0.5)
  host.fail_after(0)
  raises("not enough memory for a flat buffer of 13 bytes", T.serialize, kept)
  host.fail_after(-1)
  local back = pack_n(T.unpack(kept))
  if back.n ~= 1 or back[1] ~= seed + 0.5 then error("a failed serialize damaged the chain", 0) end
end

function W.marshal_round(seed)
  local g = marshal_graph(seed)
  local s = T.mar_encode(g)
  if s:byte(1) ~= 0x8E then error("mar_encode: no magic byte", 0) end
  check_graph("mar_decode", seed, T.mar_decode(s))
  check_graph("mar_clone", seed, T.mar_clone(g))

  local constants = {print, g.a}
  local d = T.mar_decode(T.mar_encode({print, g.a, g.a}, constants), constants)
  if d[1] ~= print or d[2] ~= g.a or d[3] ~= g.a then error("constants do not come back as themselves", 0) end

  raises("bad argument #2 to encode (expected table)", T.mar_encode, 1, 5)
  raises("attempt to persist a C function 'print'", T.mar_encode, {print})
  raises("attempt to encode userdata (no __persist hook)", T.mar_encode, newproxy(false))
  raises("__persist must return a function", T.mar_encode, setmetatable({}, {__persist = function() return {} end}))
  raises("hook failed " .. seed, T.mar_encode, setmetatable({}, {__persist = function() error("hook failed " .. seed, 0) end}))
  raises("invalid value type (thread)", T.mar_clone, {coroutine.create(function() end)})
  raises("attempt to encode userdata (no __persist hook)", T.mar_clone, {newproxy(false)})
  -- A body size far beyond the string, and a string cut in the middle.
  local ok, err = pcall(T.mar_decode, string.char(0x8E, 5, 2, 0xFF, 0xFF, 0xFF, 0x7F))
  if ok or type(err) ~= "string" then error("mar_decode took a body size beyond the string", 0) end
  ok, err = pcall(T.mar_decode, s:sub(1, #s - 3))
  if ok or type(err) ~= "string" then error("mar_decode took a cut string", 0) end
  -- The encoder's heap buffer (past the 4 KiB of its call), refused: the
  -- error comes after it is let go.
  host.fail_after(0)
  raises("Out of memory!", T.mar_encode, string.rep("y", 10000))
  host.fail_after(-1)
  host.field_max(64)
  raises("buffer too long", T.mar_encode, {string.rep("z", 65)})
  host.field_max(-1)
end

-- What one thread hands to another: a chain, a flat buffer and a marshal
-- string of the message `seed`.
function W.produce(seed)
  local vals = W.values(seed)
  local chain = T.pack(unpack(vals, 1, vals.n))
  local flat = T.serialize(chain)
  return chain, flat, T.mar_encode(marshal_graph(seed))
end

-- The receiving side: a chain made in another state gets one more value here
-- before it is unpacked, so its blocks come from two threads' allocations.
function W.consume_chain(chain, seed)
  T.append(chain, "tail " .. seed)
  check_values("unpack of a chain from another thread", seed, pack_n(T.unpack(chain)), "tail " .. seed)
end

function W.consume_flat(flat, seed)
  check_values("deserialize of a flat buffer from another thread", seed, pack_n(T.deserialize(flat)))
end

function W.consume_marshal(s, seed)
  check_graph("mar_decode of a string from another thread", seed, T.mar_decode(s))
end

return W
