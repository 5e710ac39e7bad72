-- The soak run: all nine functions, their error paths included, in a loop for
-- a bounded time, under the host of lua_host.cpp (it frees flat buffers,
-- makes buffers and chains of given bytes, and limits the Lua heap).
--   lua_host soak.lua seconds=S [out=FILE.tsv] [samples=N] [leak=block|lua]
-- Every so often it collects and samples the Lua heap and the RSS; at the end
-- both must have stayed flat. leak= adds a deliberate leak per round, to show
-- that the check catches one. dump writes to standard output: run with it
-- sent elsewhere. Reports go to standard error.
local Tolvane = require "Tolvane"
local S = require "test_support"
assert(host and host.free, "run this under tests/soak/lua_host.cpp")

local opts = {seconds = "10", samples = "120"}
for _, a in ipairs(arg) do
  local k, v = a:match("^(%w+)=(.*)$")
  if not k then error("bad argument " .. a) end
  opts[k] = v
end
local SECONDS = tonumber(opts.seconds)
local SAMPLES = tonumber(opts.samples)

local function say(...) io.stderr:write(string.format(...), "\n") end

local deep_equal = S.same

local function check(cond, what)
  if not cond then error("soak: " .. what, 2) end
end

local message = S.message

-- f(...) must raise an error whose message matches one of the patterns.
local function raises(patterns, f, ...)
  local ok, err = pcall(f, ...)
  check(not ok, "no error where one of " .. table.concat(patterns, " / ") .. " was due")
  local m = message(err)
  for _, p in ipairs(patterns) do
    if m:find(p) then return m end
  end
  error("soak: unexpected error " .. string.format("%q", m), 2)
end

-- f(...) may succeed or raise one of the patterns (damaged bytes, memory);
-- the errors are counted per kind, to show that the paths ran.
local errors_seen = {}
local function may_raise(patterns, f, ...)
  local ok, err = pcall(f, ...)
  if ok then return true end
  local m = message(err)
  for _, p in ipairs(patterns) do
    if m:find(p) then
      errors_seen[patterns] = (errors_seen[patterns] or 0) + 1
      return false
    end
  end
  error("soak: unexpected error " .. string.format("%q", m), 2)
end

local deep, le32 = S.nested, S.u32

-- Values that exercise every encoding; strings cross block boundaries and
-- the 256-byte scratch size.
local function block_values(i)
  local long = string.rep(string.char(65 + i % 26), i % 700)
  return {nil, true, false, 0, i, -i, 300 + i, 70000 + i, i + 0.25, -1e300, "s" .. i, long,
          {1, 2, 3, x = i, [true] = "t", nested = {deep = {long, i}}}}
end

local BLOCK_STREAM_ERRORS = {"^Invalid serialize stream %-?%d+ %(line:%d+%)$",
                             "^serialize stream nested too deep", "^table index is NaN$",
                             "^stack overflow"}
local MARSHAL_DECODE_ERRORS = {"^bad code$", "^bad encoded data$", "^bad magic$", "^bad header$",
                               "^marshal string nested too deep", "^table index is nil$",
                               "^table index is NaN$", "^stack overflow",
                               -- A damaged byte can turn data into a chunk the
                               -- loader refuses as source text, or into a
                               -- persisted wrapper with no closure to call.
                               " near ", "^attempt to call a nil value$"}
local MEMORY_ERRORS = {"not enough memory", "^Out of memory!$"}

local function block_round(i)
  local v = block_values(i)
  local n = 13
  local chain = Tolvane.pack(unpack(v, 1, n))
  check(Tolvane.append(chain, "more", {i}) == chain, "append returns its chain")
  local back = {Tolvane.unpack(chain)}
  for k = 1, n do check(deep_equal(back[k], v[k]), "pack/unpack value " .. k) end
  check(back[n + 1] == "more" and back[n + 2][1] == i, "appended values")
  -- append without a chain starts one and does not encode its first argument.
  local a, b = Tolvane.unpack(Tolvane.append(nil, i, v[12]))
  check(a == i and b == v[12], "append to no chain")

  -- A flat buffer decodes twice; then its bytes, damaged, as a flat buffer
  -- and as a chain.
  chain = Tolvane.pack(v[13], v[12], i)
  local flat, length = Tolvane.serialize(chain)
  check(host.bytes(flat, 4) == le32(length), "serialize length word")
  for _ = 1, 2 do
    local a, b, c = Tolvane.deserialize(flat)
    check(deep_equal(a, v[13]) and b == v[12] and c == i, "deserialize")
  end
  local bytes = host.bytes(flat, length)
  host.free(flat)
  Tolvane.dump(chain)
  Tolvane.unpack(chain)

  local cut = 5 + i % (length - 4)
  local damaged = le32(cut) .. bytes:sub(5, cut)
  local at = 5 + (i * 7) % (length - 4)
  local flipped = bytes:sub(1, at - 1) .. string.char((bytes:byte(at) + 1 + i % 255) % 256) .. bytes:sub(at + 1)
  for _, s in ipairs({damaged, flipped}) do
    local f = host.flat(s)
    may_raise(BLOCK_STREAM_ERRORS, Tolvane.deserialize, f)
    host.free(f)
    may_raise(BLOCK_STREAM_ERRORS, Tolvane.unpack, host.chain(s))
  end

  -- Bad arguments and values pack refuses; append releases the whole chain
  -- on error, so the handle is dropped.
  raises({"^Unsupport type function to serialize$"}, Tolvane.pack, 1, print)
  raises({"^Unsupport type thread to serialize$"}, Tolvane.pack, {coroutine.create(function() end)})
  raises({"^serialize can't pack too depth table$"}, Tolvane.pack, deep(34))
  local loop = {}
  loop[1] = loop
  raises({"^serialize can't pack too depth table$"}, Tolvane.pack, loop)
  raises({"^Unsupport type userdata to serialize$"}, Tolvane.append, Tolvane.pack(v[12], v[13]), newproxy())
  raises({"^Need a block to unpack$"}, Tolvane.unpack, nil)
  raises({"^deserialize null pointer$"}, Tolvane.deserialize, 1)
  raises({"^dump null pointer$"}, Tolvane.serialize, "x")
  raises({"^dump null pointer$"}, Tolvane.dump)
end

local persist_meta = {__persist = function(o)
  local id = o.id
  return function() return setmetatable({id = id}, getmetatable(o)) end
end}

local function marshal_round(i)
  local shared = {i, "shared"}
  local counter = i
  local function bump(d) counter = counter + d return counter end
  local constant = {"constant"}
  local g = {shared, shared, name = "graph" .. i, f = bump, c = constant,
             p = setmetatable({id = i}, persist_meta), long = string.rep("m", i % 400),
             nums = {0.5, -0, 1 / 0, i}}
  g.self = g
  local constants = {constant, print}
  local s = Tolvane.mar_encode(g, constants)
  local c = Tolvane.mar_decode(s, constants)
  check(c.self == c and c[1] == c[2] and c[1][1] == i, "marshal graph shape")
  check(c.c == constant and c.p.id == i and c.long == g.long, "marshal constants and hooks")
  check(c.f(1) == i + 1 and counter == i, "marshal function upvalues")
  local k = Tolvane.mar_clone(g, constants)
  check(k.self == k and k ~= g and k.name == g.name and deep_equal(k.nums, g.nums), "mar_clone")

  -- Damaged strings: data only, since a string that carries a chunk is code.
  local data = Tolvane.mar_encode({shared, shared, name = g.name, nested = {{{i}}}, t = {x = {y = i}}})
  for _, d in ipairs({data:sub(1, 1 + i % (#data - 1)),
                      data:sub(1, 2 + i % (#data - 2)) .. string.char(i % 256) .. data:sub(3 + i % (#data - 2))}) do
    may_raise(MARSHAL_DECODE_ERRORS, Tolvane.mar_decode, d)
  end

  raises({"^attempt to persist a C function"}, Tolvane.mar_encode, {print})
  raises({"^attempt to encode userdata %(no __persist hook%)$"}, Tolvane.mar_encode, newproxy())
  raises({"^hook failed " .. i .. "$"}, Tolvane.mar_encode,
         setmetatable({}, {__persist = function() error("hook failed " .. i, 0) end}))
  raises({"^__persist must return a function$"}, Tolvane.mar_encode,
         {setmetatable({}, {__persist = function() return i end})})
  local chain = Tolvane.pack(1)
  raises({"^invalid value type %(userdata%)$"}, Tolvane.mar_encode, {chain})
  Tolvane.unpack(chain)
  raises({"^invalid value type %(thread%)$"}, Tolvane.mar_clone, coroutine.create(function() end))
  raises({"^value too deep to encode %(current limit is 256 levels%)$"}, Tolvane.mar_encode, deep(300))
  raises({"^bad argument #2 to encode %(expected table%)$"}, Tolvane.mar_encode, g, 2)
  raises({"^bad argument #2 to decode %(expected table%)$"}, Tolvane.mar_decode, s, 2)
  raises({"^bad header$"}, Tolvane.mar_decode, "")
  raises({"^bad magic$"}, Tolvane.mar_decode, "x" .. s)
  -- A rebuilding closure that raises while the string decodes.
  local failing = Tolvane.mar_encode(setmetatable({}, {__persist = function()
    return function() error("rebuild failed", 0) end
  end}))
  raises({"^rebuild failed$"}, Tolvane.mar_decode, failing)
end

-- The Lua heap refused in the middle of every decoder and encoder: the
-- outcome is the value or a memory error, and nothing stays behind.
local big = {}
for k = 1, 3000 do big[k] = {k, "item" .. k, {k / 3}} end
local big_marshal = Tolvane.mar_encode(big)
local outcome = {}
local function memory_round(i)
  if not host.heap_limit then return end
  local extra = 2048 + (i * 4099) % 200000
  local chain = Tolvane.pack(big)
  local flat = Tolvane.serialize(chain)
  for k = 1, 10 do outcome[k] = false end
  collectgarbage("collect")
  -- Nothing in this window allocates outside the protected calls: a memory
  -- error there would escape (neither interpreter retries after a refusal).
  host.heap_limit(extra)
  outcome[1], outcome[2] = pcall(Tolvane.unpack, chain)
  outcome[3], outcome[4] = pcall(Tolvane.deserialize, flat)
  outcome[5], outcome[6] = pcall(Tolvane.mar_encode, big)
  outcome[7], outcome[8] = pcall(Tolvane.mar_decode, big_marshal)
  outcome[9], outcome[10] = pcall(Tolvane.mar_clone, big)
  host.heap_limit()
  host.free(flat)
  for k = 1, 9, 2 do
    may_raise(MEMORY_ERRORS, function() if not outcome[k] then error(outcome[k + 1], 0) end end)
  end
end

local leaked = {}
local function leak_round(i)
  if opts.leak == "block" then
    Tolvane.pack(i)   -- a one-block chain that nobody unpacks
  elseif opts.leak == "lua" then
    leaked[#leaked + 1] = {i}
  end
end

local function rss_kib()
  local f = assert(io.open("/proc/self/statm"))
  local pages = f:read("*n") and f:read("*n")
  f:close()
  return pages * 4
end

-- The sample rows are made up front, so that the record of the heap does
-- not itself grow the heap.
local samples, taken = {}, 0
for k = 1, SAMPLES + 2 do samples[k] = {0, 0, 0, 0} end
local function sample(elapsed, rounds)
  collectgarbage("collect")
  collectgarbage("collect")
  taken = taken + 1
  local row = samples[taken]
  row[1], row[2], row[3], row[4] = elapsed, rounds, collectgarbage("count"), rss_kib()
end

local interval = SECONDS / SAMPLES
local start = os.clock()
local rounds = 0
local next_sample = 0
while true do
  local elapsed = os.clock() - start
  if elapsed >= next_sample then
    sample(elapsed, rounds)
    next_sample = next_sample + interval
    if elapsed >= SECONDS then break end
  end
  rounds = rounds + 1
  block_round(rounds)
  marshal_round(rounds)
  if rounds % 8 == 0 then memory_round(rounds) end
  leak_round(rounds)
end

if opts.out then
  local f = assert(io.open(opts.out, "w"))
  f:write("seconds\trounds\tlua_heap_kib\trss_kib\n")
  for k = 1, taken do local s = samples[k]; f:write(string.format("%.2f\t%d\t%.1f\t%d\n", s[1], s[2], s[3], s[4])) end
  f:close()
end

-- Flat means: after the first tenth (warm-up), the highest sample of the
-- last quarter is within a small margin of the highest of the first
-- quarter. One leaked 136-byte block per round passes the RSS margin within
-- a few thousand rounds; one leaked table per round passes the heap margin
-- within a few hundred.
local HEAP_MARGIN_KIB, RSS_MARGIN_KIB = 32, 512
local function max_of(from, to, field)
  local m = -math.huge
  for k = from, to do m = math.max(m, samples[k][field]) end
  return m
end
local first = math.max(2, math.floor(taken / 10) + 1)
local span = taken - first + 1
check(span >= 8, "too few samples for the flatness check")
local quarter = math.floor(span / 4)
local verdicts = {}
local ok = true
for _, m in ipairs({{"lua heap", 3, HEAP_MARGIN_KIB}, {"rss", 4, RSS_MARGIN_KIB}}) do
  local head = max_of(first, first + quarter - 1, m[2])
  local tail = max_of(taken - quarter + 1, taken, m[2])
  local flat = tail <= head * 1.01 + m[3]
  ok = ok and flat
  verdicts[#verdicts + 1] = string.format("%s first quarter max %.0f KiB, last quarter max %.0f KiB (%+.0f): %s",
                                          m[1], head, tail, tail - head, flat and "flat" or "GROWING")
end
say("soak (%s): %d rounds in %.0f s, %d samples; errors on damaged block streams %d, on damaged marshal strings %d, of memory %d",
    type(jit) == "table" and jit.version or _VERSION, rounds, SECONDS, taken, errors_seen[BLOCK_STREAM_ERRORS] or 0,
    errors_seen[MARSHAL_DECODE_ERRORS] or 0, errors_seen[MEMORY_ERRORS] or 0)
for _, v in ipairs(verdicts) do say("  %s", v) end
if not ok then os.exit(1) end
