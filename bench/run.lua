-- The bench runner. Usage: <lua> bench/run.lua mode=<mode> [key=value ...]
--   mode=time      rounds of every codec on every workload, interleaved; each
--                  time is divided by the floor's time of the same round and
--                  the medians of these ratios are written to out=FILE (TSV)
--   mode=smoke     every codec once on tiny workloads; fails on any error and
--                  checks Tolvane's round trips
--   mode=callgrind one pass, each operation between callgrind client
--                  requests (run it under valgrind --tool=callgrind)
--   mode=cgreport  reads the callgrind dumps of dir=DIR into out=FILE
--   mode=cgcompare the raw instruction counts of Tolvane's own labels in
--                  old=DIR and new=DIR (two callgrind runs), as new/old
--   mode=growth    time per value of the block and marshal streams from 10^3
--                  to 10^6 integers
--   mode=memory    the peak heap of unpack on a large chain (run it with
--                  heapcount.so preloaded)
--   mode=messages  small messages, one call each way per message, results
--                  kept and dropped (out=FILE); mar_encode of one message
--                  at sizes from 16 bytes to 8 KiB (sweep=FILE); and what
--                  interning strings that differ in few bytes costs
--                  (interning=FILE)
-- Other keys: rounds=N, scale=X (workload size factor), only=NAME,NAME (those
-- workloads alone), out=FILE, notes=FILE (what is missing), and for
-- mode=time documents=FILE (the JSON documents' sources and sizes).
local opt = {}
for _, a in ipairs(arg) do
  local k, v = a:match("^([%w_]+)=(.*)$")
  if not k then error("bad argument " .. a .. " (expected key=value)") end
  opt[k] = v
end
local mode = opt.mode or "time"
local interpreter = type(jit) == "table" and "luajit" or "lua5.1"

local F = require "bench_floor"
local U = require "bench_util"
local W = require "workloads"
local C = require "codecs"

local median = U.median

-- Times one call with the collector stopped, so that no op pays for
-- another's garbage; the collection between ops is not timed, nor is the
-- merge of the chunks it freed, which the op's first large malloc would
-- otherwise do (glibc's malloc_consolidate) and be charged for: an op that
-- allocates would pay for the garbage of the op before, which the floors,
-- that allocate nothing, never do.
local function timed(f, a)
  collectgarbage("collect")
  collectgarbage("stop")
  F.heap_merge()
  local t0 = F.now()
  local r = f(a)
  local t1 = F.now()
  collectgarbage("restart")
  return t1 - t0, r
end

local function deep_equal(a, b, seen)
  if a == b then return true end
  if type(a) ~= "table" or type(b) ~= "table" then return false end
  seen = seen or {}
  if seen[a] then return seen[a] == b end
  seen[a] = b
  for k, v in pairs(a) do
    if not deep_equal(v, rawget(b, k), seen) then return false end
  end
  for k in pairs(b) do
    if rawget(a, k) == nil then return false end
  end
  return true
end

local function write_rows(path, rows)
  local f = assert(io.open(path, "w"))
  f:write("interpreter\tworkload\tcodec\top\tratio\tfloor_ns\tbytes_per_value\tvalues\tsamples\n")
  for _, r in ipairs(rows) do
    f:write(table.concat({ interpreter, r.workload, r.codec, r.op, string.format("%.4f", r.ratio),
      string.format("%.2f", r.floor_ns or 0), string.format("%.2f", r.bytes or 0), tostring(r.values or 0),
      tostring(r.samples or 0) }, "\t"), "\n")
  end
  f:close()
end

local function write_notes(path, notes)
  if not path then return end
  local f = assert(io.open(path, "w"))
  for _, n in ipairs(notes) do f:write(n, "\n") end
  f:close()
end

-- One encode/decode of a codec on a value. Returns the times, the size and
-- the decoded value (when asked to keep it).
local function run_codec(codec, value, keep, measure)
  measure = measure or timed
  local te, e = measure(codec.encode, value, "encode")
  if codec.after_encode then codec.after_encode(e) end
  local bytes = codec.size(e)
  local td, decoded
  if codec.decode then
    td, decoded = measure(codec.decode, e, "decode")
    if not keep then decoded = nil end
  end
  if codec.free and not (codec.consumed and codec.decode) then codec.free(e) end
  return te, td, bytes, decoded
end

local function floors(workload)
  local values = F.visit(workload.value)
  workload.values = values
  workload.list = F.prepare(workload.value)
end

-- only=a,b keeps the named workloads alone (for looking into one of them).
local function load_workloads(scale)
  local only
  if opt.only then
    only = {}
    for name in opt.only:gmatch("[^,]+") do only[name] = true end
  end
  local list = {}
  for _, w in ipairs(W.all(scale)) do
    if not only or only[w.name] then
      floors(w)
      list[#list + 1] = w
    end
  end
  return list
end

-- Small messages, one call each -------------------------------------------

-- The rounds so far, on one line of the terminal; the smoke test runs quiet.
local function progress(what, round, rounds)
  if mode == "smoke" then return end
  io.stderr:write(string.format("\r%s: %s, round %d of %d", interpreter, what, round, rounds))
  if round == rounds then io.stderr:write("\n") end
end

-- The loops of one codec, compiled apart for each codec, so that LuaJIT's
-- traces of one codec's calls do not serve another's.
local MESSAGE_LOOPS = [[
local encode, decode, free = ...
local L = {}
function L.encode_kept(m, out, n) for i = 1, n do out[i] = encode(m[i]) end end
function L.encode_dropped(m, n) for i = 1, n do encode(m[i]) end end
function L.encode_freed(m, n) for i = 1, n do free(encode(m[i])) end end
function L.decode_kept(e, out, n) for i = 1, n do out[i] = decode(e[i]) end end
function L.decode_dropped(e, n) for i = 1, n do decode(e[i]) end end
return L
]]

local function message_loops(encode, decode, free)
  return assert(loadstring(MESSAGE_LOOPS, "=message loops"))(encode, decode, free)
end

-- Sets t[1..n] to false (a list of that length, no result kept) and
-- returns t.
local function clear(t, n)
  for i = 1, n do t[i] = false end
  return t
end

-- Appends v to the list t[key], made with the first.
local function push(t, key, v)
  t[key] = t[key] or {}
  table.insert(t[key], v)
end

-- Seconds of f(...), after a full collection. Kept results are timed with
-- the collector stopped, as the whole-workload rounds are; dropped ones with
-- it running, as in a server, so that collecting each message's garbage is
-- part of its cost.
local function timed_loop(collector, f, ...)
  collectgarbage("collect")
  if not collector then collectgarbage("stop") end
  local t0 = F.now()
  f(...)
  local t = F.now() - t0
  collectgarbage("restart")
  return t
end

local MESSAGE_VARIANTS = { "encode_kept", "encode_dropped", "decode_kept", "decode_dropped" }

-- The message codecs: two floors, then every encoder's per-message form.
-- The call floor is a C function that does nothing; the floor proper makes
-- what a codec must, through the Lua C API and with no format: encoding, a
-- walk of the message and one string of its string bytes; decoding, the
-- same table rebuilt from a prepared native list, its strings interned.
local function message_codecs(encoders, messages)
  local lists = {}
  for i, m in ipairs(messages) do lists[i] = F.prepare(m) end
  local list = {
    { name = "call", encode = F.noop, decode = F.noop, inputs = messages },
    { name = "floor", encode = F.copy_string, decode = F.rebuild, inputs = lists, size = string.len },
  }
  for _, codec in ipairs(encoders) do
    local m = codec.message
    list[#list + 1] = { name = codec.name, encode = m.encode, decode = m.decode, free = m.free,
      consumed = m.consumed, size = m.size }
  end
  for _, c in ipairs(list) do c.loops = message_loops(c.encode, c.decode, c.free) end
  return list
end

-- One round of a message codec: the seconds of each variant, and the mean
-- encoded bytes.
local function message_round(c, messages, n, out, decoded)
  local L, t = c.loops, {}
  t.encode_kept = timed_loop(false, L.encode_kept, messages, out, n)
  local bytes
  if c.size then
    bytes = 0
    for i = 1, n do bytes = bytes + c.size(out[i]) end
    bytes = bytes / n
  end
  local function release(list)
    if c.free and not (c.consumed and c.decode) then
      for i = 1, n do c.free(list[i]) end
    end
  end
  if c.decode then
    t.decode_kept = timed_loop(false, L.decode_kept, c.inputs or out, decoded, n)
    clear(decoded, n)
  end
  if not c.inputs then release(out) end
  clear(out, n)
  if c.free then
    t.encode_dropped = timed_loop(true, L.encode_freed, messages, n)
  else
    t.encode_dropped = timed_loop(true, L.encode_dropped, messages, n)
  end
  if c.decode then
    local inputs = c.inputs
    if not inputs then
      for i = 1, n do out[i] = c.encode(messages[i]) end
      inputs = out
    end
    t.decode_dropped = timed_loop(true, L.decode_dropped, inputs, n)
    if not c.inputs then release(out) end
    clear(out, n)
  end
  return t, bytes
end

-- Medians of interleaved rounds: ns per message, and per round the time
-- over cjson's and over the floor's of the same round.
local function measure_messages(encoders, count, rounds)
  local messages = W.messages(count)
  local codecs = message_codecs(encoders, messages)
  local out, decoded = clear({}, count), clear({}, count)
  local ns, to_cjson, to_floor, bytes = {}, {}, {}, {}
  for round = 0, rounds do
    local times = {}
    -- A different codec goes first in each round; round 0 warms up.
    for i = 0, #codecs - 1 do
      local c = codecs[(i + round) % #codecs + 1]
      times[c.name], bytes[c.name] = message_round(c, messages, count, out, decoded)
    end
    if round > 0 then
      for _, c in ipairs(codecs) do
        for _, v in ipairs(MESSAGE_VARIANTS) do
          local t = times[c.name][v]
          if t then
            local key = c.name .. "|" .. v
            push(ns, key, t / count * 1e9)
            local cj = times.cjson and times.cjson[v]
            if cj then push(to_cjson, key, t / cj) end
            push(to_floor, key, t / times.floor[v])
          end
        end
      end
    end
    progress("small messages", round, rounds)
  end
  local rows = {}
  for _, c in ipairs(codecs) do
    for _, v in ipairs(MESSAGE_VARIANTS) do
      local key = c.name .. "|" .. v
      if ns[key] then
        local op, results = v:match("^(%a+)_(%a+)$")
        rows[#rows + 1] = { codec = c.name, op = op, results = results, ns = median(ns[key]),
          to_cjson = to_cjson[key] and median(to_cjson[key]), to_floor = median(to_floor[key]),
          bytes = bytes[c.name], messages = count, samples = #ns[key] }
      end
    end
  end
  return rows
end

-- mar_encode of one message over and over, at sizes from 16 bytes to 8 KiB.
local SWEEP_BYTES = { 16, 32, 64, 96, 127, 128, 129, 160, 192, 256, 384, 512, 1024, 2048, 4095, 4096, 4097, 6144, 8192 }

local SWEEP_LOOP = [[
local encode = ...
return function(m, n) for i = 1, n do encode(m) end end
]]

-- Each point makes about `budget` bytes per round (at least 200 calls);
-- the sizes take turns, so that a drift of the machine's speed touches all.
local function measure_sweep(T, rounds, budget)
  local size = function(v) return #T.mar_encode(v) end
  local points = {}
  for _, b in ipairs(SWEEP_BYTES) do
    local m, values = W.sized_message(b, size)
    points[#points + 1] = { bytes = b, values = values, message = m,
      calls = math.max(200, math.floor(budget / b)),
      encode = assert(loadstring(SWEEP_LOOP, "=sweep loop"))(T.mar_encode), ns = {} }
  end
  for round = 0, rounds do
    for _, p in ipairs(points) do
      local t = timed_loop(false, p.encode, p.message, p.calls)
      if round > 0 then table.insert(p.ns, t / p.calls * 1e9) end
    end
    progress("mar_encode by size", round, rounds)
  end
  local rows = {}
  for _, p in ipairs(points) do
    rows[#rows + 1] = { bytes = p.bytes, values = p.values, ns = median(p.ns), calls = p.calls, samples = #p.ns }
  end
  return rows
end

-- What the interpreter charges to make strings that differ in few bytes:
-- each set built fresh from a native list (the floor's rebuild, one
-- lua_pushlstring per string), so that none is interned already.
local INTERNED_LENGTHS = { 31, 32, 40, 64, 128 }

local function measure_interning(count, rounds)
  local sets = {}
  for _, len in ipairs(INTERNED_LENGTHS) do
    for _, kind in ipairs({ "counter", "random" }) do
      sets[#sets + 1] = { len = len, kind = kind, list = F.prepare(W.interned_strings(kind, len, count)), ns = {} }
    end
  end
  for round = 0, rounds do
    for _, set in ipairs(sets) do
      local t = timed_loop(false, F.rebuild, set.list)
      if round > 0 then table.insert(set.ns, t / count * 1e9) end
    end
  end
  local rows = {}
  for _, set in ipairs(sets) do
    rows[#rows + 1] = { len = set.len, kind = set.kind, ns = median(set.ns), strings = count, samples = #set.ns }
  end
  return rows
end

local function write_tsv(path, columns, rows)
  local f = assert(io.open(path, "w"))
  f:write("interpreter\t", table.concat(columns, "\t"), "\n")
  for _, r in ipairs(rows) do
    local cells = { interpreter }
    for _, c in ipairs(columns) do
      local v = r[c]
      if type(v) == "number" and v ~= math.floor(v) then v = string.format("%.4f", v) end
      cells[#cells + 1] = v == nil and "" or tostring(v)
    end
    f:write(table.concat(cells, "\t"), "\n")
  end
  f:close()
end

---------------------------------------------------------------------------
if mode == "time" or mode == "callgrind" then
  local callgrind = mode == "callgrind"
  local rounds = callgrind and 1 or tonumber(opt.rounds or 11)
  local scale = tonumber(opt.scale or 1)
  local encoders, clones, notes = C.load()
  local workloads = load_workloads(scale)

  local measure = timed
  local run_labelled
  if callgrind then
    if not F.under_valgrind() then error("mode=callgrind runs under valgrind --tool=callgrind") end
    local label
    measure = function(f, a)
      collectgarbage("collect")
      collectgarbage("stop")
      -- The collection's frees are merged now, not by the op's first
      -- large malloc: instructions count the op's own work.
      F.heap_settle()
      F.cg_zero()
      local r = f(a)
      F.cg_dump(label)
      collectgarbage("restart")
      return 0, r
    end
    -- Each dump is labelled with the workload, codec and op it measured.
    run_labelled = function(w, codec, op, f, a)
      label = w .. "|" .. codec .. "|" .. op
      return measure(f, a)
    end
  end

  local samples = {}   -- samples[workload][codec][op] = list of ratios
  local floor_t = {}   -- floor_t[workload][op] = list of seconds
  local bytes = {}
  local function add(t, ...)
    local keys = { ... }
    local v = table.remove(keys)
    for i = 1, #keys - 1 do
      t[keys[i]] = t[keys[i]] or {}
      t = t[keys[i]]
    end
    local last = keys[#keys]
    t[last] = t[last] or {}
    table.insert(t[last], v)
  end

  -- Every floor is timed before and after the codecs of its round; the
  -- faster of the two stands for the round.
  local function floor_times(w)
    local v1 = timed(F.visit, w.value)
    local r1 = timed(F.rebuild, w.list)
    local c1 = timed(F.deepcopy, w.value)
    local b1, chain = timed(F.copy_blocks, w.value)
    F.free_chain(chain)
    local s1 = timed(F.copy_string, w.value)
    return v1, r1, c1, b1, s1
  end

  -- The copy floors: what each Tolvane encoder is measured against besides
  -- the visit floor (copyfloor_block for the chain, copyfloor_string for a
  -- string of the whole stream).
  local copy_floor_of = { block = "copyfloor_block", marshal = "copyfloor_string" }

  -- An encode is divided by the visit floor timed just before it: the
  -- machine's speed drifts over seconds (other tenants of a shared host),
  -- and a floor timed far from the operation carries the drift into the
  -- ratio. The visit floor allocates nothing, so it leaves the heap as it
  -- found it. The floors that allocate (rebuild, deep copy, the copy floors)
  -- are not run next to a codec: the codec would then run in the heap they
  -- leave (a rebuilt tree just collected, a chain just freed), which moves
  -- its time by more than the drift does; they are timed before and after
  -- the round's codecs, and the faster time stands for the round.

  for round = 0, rounds do
    -- Round 0 warms up caches and the JIT and is not counted.
    for _, w in ipairs(workloads) do
      if callgrind then
        run_labelled(w.name, "floor", "encode", F.visit, w.value)
        run_labelled(w.name, "floor", "decode", F.rebuild, w.list)
        run_labelled(w.name, "floor", "clone", F.deepcopy, w.value)
        local _, chain = run_labelled(w.name, "copyfloor_block", "encode", F.copy_blocks, w.value)
        F.free_chain(chain)
        run_labelled(w.name, "copyfloor_string", "encode", F.copy_string, w.value)
        for _, codec in ipairs(encoders) do
          local _, _, b = run_codec(codec, w.value, false, function(f, a, op)
            return run_labelled(w.name, codec.name, op, f, a)
          end)
          bytes[w.name .. codec.name] = b
        end
        for _, clone in ipairs(clones) do run_labelled(w.name, clone.name, "clone", clone.clone, w.value) end
      else
        local v1, r1, c1, b1, s1 = floor_times(w)
        local results = {}
        -- A different codec goes first in each round.
        for i = 0, #encoders - 1 do
          local codec = encoders[(i + round) % #encoders + 1]
          local near
          local te, td, b = run_codec(codec, w.value, false, function(f, a, op)
            if op == "encode" then near = timed(F.visit, w.value) end
            return timed(f, a)
          end)
          results[codec] = { te, td, near }
          bytes[w.name .. codec.name] = b
        end
        local clone_t = {}
        for _, clone in ipairs(clones) do clone_t[clone] = timed(clone.clone, w.value) end
        local v2, r2, c2, b2, s2 = floor_times(w)
        local tv, tr, tc = math.min(v1, v2), math.min(r1, r2), math.min(c1, c2)
        local copy_t = { copyfloor_block = math.min(b1, b2), copyfloor_string = math.min(s1, s2) }
        if round > 0 then
          add(floor_t, w.name, "encode", tv)
          add(floor_t, w.name, "decode", tr)
          add(floor_t, w.name, "clone", tc)
          for name, t in pairs(copy_t) do
            add(floor_t, w.name, name, t)
            add(samples, w.name, name, "encode", t / tv)
          end
          for codec, t in pairs(results) do
            add(samples, w.name, codec.name, "encode", t[1] / t[3])
            if t[2] then add(samples, w.name, codec.name, "decode", t[2] / tr) end
            local copy = copy_floor_of[codec.name]
            if copy then add(samples, w.name, codec.name, "encode_" .. copy, t[1] / copy_t[copy]) end
          end
          for clone, t in pairs(clone_t) do add(samples, w.name, clone.name, "clone", t / tc) end
        end
      end
    end
    if not callgrind then io.stderr:write(string.format("\r%s: round %d of %d", interpreter, round, rounds)) end
  end
  if not callgrind then io.stderr:write("\n") end

  if not callgrind then
    local rows = {}
    for _, w in ipairs(workloads) do
      for _, op in ipairs({ "encode", "decode", "clone" }) do
        rows[#rows + 1] = { workload = w.name, codec = "floor", op = op, ratio = 1,
          floor_ns = median(floor_t[w.name][op]) / w.values * 1e9, values = w.values, samples = rounds }
      end
      -- A copy floor's ratio is to the visit floor; a Tolvane encoder's
      -- against its copy floor is op encode_<copy floor>.
      for _, name in ipairs({ "copyfloor_block", "copyfloor_string" }) do
        rows[#rows + 1] = { workload = w.name, codec = name, op = "encode", ratio = median(samples[w.name][name].encode),
          floor_ns = median(floor_t[w.name][name]) / w.values * 1e9, values = w.values, samples = rounds }
      end
      for codec, copy in pairs(copy_floor_of) do
        local s = samples[w.name][codec] and samples[w.name][codec]["encode_" .. copy]
        if s then
          rows[#rows + 1] = { workload = w.name, codec = codec, op = "encode_" .. copy, ratio = median(s),
            floor_ns = median(floor_t[w.name][copy]) / w.values * 1e9, values = w.values, samples = #s }
        end
      end
      for _, codec in ipairs(encoders) do
        for _, op in ipairs({ "encode", "decode" }) do
          local s = samples[w.name] and samples[w.name][codec.name] and samples[w.name][codec.name][op]
          if s then
            rows[#rows + 1] = { workload = w.name, codec = codec.name, op = op, ratio = median(s),
              floor_ns = median(floor_t[w.name][op]) / w.values * 1e9,
              bytes = bytes[w.name .. codec.name] / w.values, values = w.values, samples = #s }
          end
        end
      end
      for _, clone in ipairs(clones) do
        local s = samples[w.name][clone.name].clone
        rows[#rows + 1] = { workload = w.name, codec = clone.name, op = "clone", ratio = median(s),
          floor_ns = median(floor_t[w.name].clone) / w.values * 1e9, values = w.values, samples = #s }
      end
    end
    write_rows(opt.out or ("bench-" .. interpreter .. ".tsv"), rows)
    if opt.documents then
      local f = assert(io.open(opt.documents, "w"))
      f:write("workload\tpackage\tpath\tpart\tfile_bytes\tvalues\tshape\n")
      for _, w in ipairs(workloads) do
        local d = w.document
        if d then
          f:write(table.concat({ w.name, d.package, d.path, d.part or "", tostring(w.file_bytes), tostring(w.values),
            d.shape or "" }, "\t"), "\n")
        end
      end
      f:close()
    end
  else
    -- Sizes go next to the dumps for cgreport.
    local f = assert(io.open((opt.dir or ".") .. "/sizes.tsv", "w"))
    for _, w in ipairs(workloads) do
      for _, codec in ipairs(encoders) do
        f:write(w.name, "\t", codec.name, "\t", tostring(bytes[w.name .. codec.name] / w.values), "\t",
          tostring(w.values), "\n")
      end
    end
    f:close()
  end
  write_notes(opt.notes, notes)

---------------------------------------------------------------------------
elseif mode == "cgreport" or mode == "cgcompare" then
  -- The instruction total of every label in the callgrind dumps of dir; and,
  -- with `split`, the part spent in the C library's own functions (malloc,
  -- realloc's copies, memcpy), whose count depends on where the heap places
  -- each block, a fact of the process's history more than of the code.
  local function read_dumps(dir, split)
    local ir, libc_ir = {}, {}
    local p = assert(io.popen('ls "' .. dir .. '"'))
    for name in p:lines() do
      if name:match("^callgrind%.out") then
        local f = assert(io.open(dir .. "/" .. name))
        local label, total
        local objects, object, in_libc, after_calls, libc = {}, nil, false, false, 0
        for line in f:lines() do
          label = label or line:match("^desc: Trigger: Client Request: (.*)$")
          total = total or tonumber(line:match("^summary: (%d+)") or line:match("^totals: (%d+)") or "")
          if split then
            -- An object's name comes with its first id, as callee (cob=)
            -- or as the object of the lines that follow (ob=).
            local kind, id, path = line:match("^(c?ob)=%((%d+)%) ?(.*)$")
            if id then
              if path ~= "" then objects[id] = path end
              if kind == "ob" then object = objects[id] end
            elseif line:match("^fn=") then
              in_libc = object ~= nil and object:match("/libc%.so[^/]*$") ~= nil
            elseif line:match("^calls=") then
              after_calls = true
            elseif line:match("^[%d+*-]") then
              -- A cost line: after calls= it is the callee's inclusive
              -- cost, counted where the callee's own lines are.
              if after_calls then
                after_calls = false
              elseif in_libc then
                libc = libc + (tonumber(line:match("(%d+)%s*$")) or 0)
              end
            end
          end
        end
        f:close()
        -- A label measured more than once counts its cheapest run, as the
        -- timed rounds do.
        if label and total and total < (ir[label] or math.huge) then
          ir[label] = total
          libc_ir[label] = libc
        end
      end
    end
    p:close()
    return ir, libc_ir
  end

  if mode == "cgcompare" then
    local old, old_libc = read_dumps(assert(opt.old, "old= is needed"), true)
    local new, new_libc = read_dumps(assert(opt.new, "new= is needed"), true)
    local tolvane = { block = true, flat = true, marshal = true, mar_clone = true }
    local labels = {}
    for label in pairs(new) do
      local codec = label:match("^.-|(.-)|")
      if tolvane[codec] and old[label] then labels[#labels + 1] = label end
    end
    table.sort(labels)
    if #labels == 0 then error("no label of Tolvane's in both runs") end
    -- The last column leaves the C library out of both counts: what the
    -- module and the interpreter did.
    print(string.format("%-16s %-10s %-8s %14s %14s %9s %9s", "workload", "codec", "op", "old Ir", "new Ir", "new/old",
      "w/o libc"))
    local logsum, logsum_own = 0, 0
    for _, label in ipairs(labels) do
      local w, codec, op = label:match("^(.-)|(.-)|(.-)$")
      local q = new[label] / old[label]
      local q_own = (new[label] - new_libc[label]) / (old[label] - old_libc[label])
      logsum = logsum + math.log(q)
      logsum_own = logsum_own + math.log(q_own)
      print(string.format("%-16s %-10s %-8s %14d %14d %9.4f %9.4f", w, codec, op, old[label], new[label], q, q_own))
    end
    print(string.format("geometric mean of new/old over %d labels: %.4f (w/o libc %.4f)", #labels,
      math.exp(logsum / #labels), math.exp(logsum_own / #labels)))
    os.exit(0)
  end

  local dir = assert(opt.dir, "dir= is needed")
  local ir = read_dumps(dir)
  local sizes, values = {}, {}
  local sf = io.open(dir .. "/sizes.tsv")
  if sf then
    for line in sf:lines() do
      local w, c, b, n = line:match("^(%S+)\t(%S+)\t(%S+)\t(%S+)$")
      if w then sizes[w .. c] = tonumber(b); values[w] = tonumber(n) end
    end
    sf:close()
  end
  local rows = {}
  local labels = {}
  for label in pairs(ir) do labels[#labels + 1] = label end
  table.sort(labels)
  local copy_floor_of = { block = "copyfloor_block", marshal = "copyfloor_string" }
  for _, label in ipairs(labels) do
    local w, codec, op = label:match("^(.-)|(.-)|(.-)$")
    local floor = ir[w .. "|floor|" .. op]
    if floor and floor > 0 then
      -- A copy floor's own count per value goes with its ratio to the visit
      -- floor.
      local per = codec:match("^copyfloor_") and ir[label] or floor
      rows[#rows + 1] = { workload = w, codec = codec, op = op, ratio = ir[label] / floor,
        floor_ns = per / (values[w] or 1), bytes = sizes[w .. codec], values = values[w], samples = 1 }
    end
    local copy = op == "encode" and copy_floor_of[codec] and ir[w .. "|" .. copy_floor_of[codec] .. "|encode"]
    if copy and copy > 0 then
      rows[#rows + 1] = { workload = w, codec = codec, op = "encode_" .. copy_floor_of[codec], ratio = ir[label] / copy,
        floor_ns = copy / (values[w] or 1), bytes = sizes[w .. codec], values = values[w], samples = 1 }
    end
  end
  interpreter = opt.interpreter or interpreter
  write_rows(assert(opt.out, "out= is needed"), rows)

---------------------------------------------------------------------------
elseif mode == "messages" then
  local rounds = tonumber(opt.rounds or 11)
  local scale = tonumber(opt.scale or 1)
  local encoders, _, notes, T = C.load()
  local rows = measure_messages(encoders, math.max(10, math.floor(20000 * scale)), rounds)
  write_tsv(opt.out or ("messages-" .. interpreter .. ".tsv"),
    { "codec", "op", "results", "ns", "to_cjson", "to_floor", "bytes", "messages", "samples" }, rows)
  write_tsv(opt.sweep or ("sweep-" .. interpreter .. ".tsv"), { "bytes", "values", "ns", "calls", "samples" },
    measure_sweep(T, rounds, math.max(1, 2 ^ 20 * scale)))
  write_tsv(opt.interning or ("interning-" .. interpreter .. ".tsv"), { "len", "kind", "ns", "strings", "samples" },
    measure_interning(math.max(10, math.floor(20000 * scale)), rounds))
  write_notes(opt.notes, notes)

---------------------------------------------------------------------------
elseif mode == "smoke" then
  local encoders, clones, notes = C.load()
  local failures = 0
  -- Every Tolvane function and every peer must be there; only an older
  -- LuaJIT without string.buffer is let through.
  for _, n in ipairs(notes) do
    if n:find("string.buffer", 1, true) then
      print("note: " .. n)
    else
      failures = failures + 1
      print("FAIL " .. n)
    end
  end
  local workloads = load_workloads(0.01)
  for _, w in ipairs(workloads) do
    for _, codec in ipairs(encoders) do
      local ok, err = pcall(function()
        local _, _, b, decoded = run_codec(codec, w.value, true)
        assert(b and b > 0, "no bytes")
        if codec.tolvane and codec.decode and not deep_equal(w.value, decoded) then
          error("round trip changed the value")
        end
      end)
      if not ok then
        failures = failures + 1
        print(string.format("FAIL %s %s: %s", w.name, codec.name, tostring(err)))
      end
    end
    for _, clone in ipairs(clones) do
      local ok, err = pcall(function()
        local copy = clone.clone(w.value)
        if not deep_equal(w.value, copy) or copy == w.value then error("the copy differs") end
      end)
      if not ok then
        failures = failures + 1
        print(string.format("FAIL %s %s: %s", w.name, clone.name, tostring(err)))
      end
    end
    local copy = F.deepcopy(w.value)
    if not deep_equal(w.value, copy) then
      failures = failures + 1
      print("FAIL " .. w.name .. " floor deepcopy differs")
    end
    if not deep_equal(w.value, F.rebuild(w.list)) then
      failures = failures + 1
      print("FAIL " .. w.name .. " floor rebuild differs")
    end
    -- The copy floors must copy every string byte, keys included, once.
    local ok, err = pcall(function()
      local want = 0
      local function count(v)
        if type(v) == "string" then want = want + #v end
        if type(v) == "table" then for k, x in pairs(v) do count(k); count(x) end end
      end
      count(w.value)
      local flat = F.copy_string(w.value)
      if #flat ~= want then error(string.format("copy_string gave %d bytes, not %d", #flat, want)) end
      local chain, _, blocks = F.copy_blocks(w.value)
      local same = want == 0 and chain == nil or (chain ~= nil and F.copied_bytes(chain, want) == flat)
      F.free_chain(chain)
      if not same then error("copy_blocks copied other bytes than copy_string") end
      if blocks ~= math.ceil(want / 128) then error(string.format("copy_blocks used %d blocks for %d bytes", blocks, want)) end
    end)
    if not ok then
      failures = failures + 1
      print("FAIL " .. w.name .. " copy floors: " .. tostring(err))
    end
  end
  local checks = 0
  -- The small-message rounds: every Tolvane codec gives each message back
  -- one call at a time, and one short round of every measurement runs.
  local function check(what, f)
    checks = checks + 1
    local ok, err = pcall(f)
    if not ok then
      failures = failures + 1
      print("FAIL " .. what .. ": " .. tostring(err))
    end
  end
  local messages = W.messages(50)
  for _, codec in ipairs(encoders) do
    local m = codec.message
    if codec.tolvane and m.decode then
      check("messages " .. codec.name, function()
        for i, v in ipairs(messages) do
          local e = m.encode(v)
          local back = m.decode(e)
          if m.free and not m.consumed then m.free(e) end
          if not deep_equal(v, back) then error("message " .. i .. " came back changed") end
        end
      end)
    end
  end
  local T = require "Tolvane"
  check("small-message rounds", function()
    local rows = measure_messages(encoders, 20, 1)
    local seen = {}
    for _, r in ipairs(rows) do
      if not (r.ns and r.ns > 0) then error(r.codec .. " " .. r.op .. " has no time") end
      seen[r.codec .. " " .. r.op .. " " .. r.results] = true
    end
    for _, codec in ipairs(encoders) do
      for _, v in ipairs({ "encode kept", "encode dropped", "decode kept", "decode dropped" }) do
        if (codec.message.decode or v:match("^encode")) and not seen[codec.name .. " " .. v] then
          error(codec.name .. " " .. v .. " was not measured")
        end
      end
    end
  end)
  check("mar_encode by size", function()
    for _, r in ipairs(measure_sweep(T, 1, 1)) do
      if not (r.ns and r.ns > 0) then error(r.bytes .. " bytes have no time") end
    end
  end)
  check("interning", function()
    for _, r in ipairs(measure_interning(50, 1)) do
      if not (r.ns and r.ns > 0) then error(r.kind .. " strings of " .. r.len .. " bytes have no time") end
    end
  end)
  local total = #workloads * (#encoders + #clones + 3) + #notes + checks
  print(string.format("bench-smoke %s: %d passed, %d failed", interpreter, total - failures, failures))
  os.exit(failures == 0 and 0 or 1)

---------------------------------------------------------------------------
elseif mode == "growth" then
  local rounds = tonumber(opt.rounds or 11)
  local sizes = { 1000, 10000, 100000, 1000000 }
  local encoders = C.load()
  local chosen = {}
  for _, codec in ipairs(encoders) do
    if codec.name == "block" or codec.name == "marshal" then chosen[#chosen + 1] = codec end
  end
  -- Small values run many times per sample (the collector stopped for the
  -- whole batch), so that every sample covers 10^6 values.
  local function batch(codec, value, reps)
    local encoded = {}
    collectgarbage("collect")
    collectgarbage("stop")
    local t0 = F.now()
    for i = 1, reps do encoded[i] = codec.encode(value) end
    local t1 = F.now()
    collectgarbage("restart")
    for i = 1, reps do
      if codec.after_encode then codec.after_encode(encoded[i]) end
    end
    local td
    if codec.decode then
      collectgarbage("collect")
      collectgarbage("stop")
      local t2 = F.now()
      for i = 1, reps do codec.decode(encoded[i]) end
      td = F.now() - t2
      collectgarbage("restart")
    end
    if codec.free and not (codec.consumed and codec.decode) then
      for i = 1, reps do codec.free(encoded[i]) end
    end
    return t1 - t0, td
  end
  -- The floor, batched the same way, shows what the machine and the
  -- interpreter do at each size: its "encode" visits the value, its
  -- "decode" rebuilds it from the list prepared beforehand.
  local lists = {}
  chosen[#chosen + 1] = {
    name = "floor",
    encode = function(v) F.visit(v); return lists[v] end,
    size = function() return 0 end,
    decode = F.rebuild,
  }
  local rows = {}
  -- Half a second of work first, so the processor is up to speed.
  local spin = W.ints(100000)
  local t_end = F.now() + 0.5
  while F.now() < t_end do F.visit(spin) end
  -- Sizes are interleaved round by round like the codecs, so that a change
  -- in the machine's speed touches all of them alike.
  local values, per = {}, {}
  for _, n in ipairs(sizes) do
    values[n] = W.ints(n)
    lists[values[n]] = F.prepare(values[n])
    per[n] = {}
  end
  for round = 0, rounds do
    for _, n in ipairs(sizes) do
      local reps = math.max(1, math.floor(1000000 / n))
      for _, codec in ipairs(chosen) do
        local te, td = batch(codec, values[n], reps)
        if round > 0 then
          local p = per[n]
          p[codec.name .. "|encode"] = p[codec.name .. "|encode"] or {}
          table.insert(p[codec.name .. "|encode"], te / reps / n * 1e9)
          if td then
            p[codec.name .. "|decode"] = p[codec.name .. "|decode"] or {}
            table.insert(p[codec.name .. "|decode"], td / reps / n * 1e9)
          end
        end
      end
    end
  end
  for _, n in ipairs(sizes) do
    for key, s in pairs(per[n]) do
      local codec, op = key:match("^(.-)|(.*)$")
      rows[#rows + 1] = { values = n, codec = codec, op = op, ns = median(s) }
    end
  end
  local f = assert(io.open(opt.out or ("growth-" .. interpreter .. ".tsv"), "w"))
  f:write("interpreter\tvalues\tcodec\top\tns_per_value\n")
  for _, r in ipairs(rows) do
    f:write(interpreter, "\t", r.values, "\t", r.codec, "\t", r.op, "\t", string.format("%.3f", r.ns), "\n")
  end
  f:close()

---------------------------------------------------------------------------
elseif mode == "memory" then
  local T = require "Tolvane"
  if not F.heap_live() then error("mode=memory needs heapcount.so in LD_PRELOAD") end
  local target = tonumber(opt.mb or 100) * 1e6
  -- The strings workload (10 to 2000 bytes, about 1005 on average): the
  -- chain is nearly all string bytes.
  local count = math.floor(target / 1008)
  local value = W.strings(count)
  collectgarbage("collect")
  local live0 = F.heap_live()
  local h = T.pack(value)
  local chain_heap = F.heap_live() - live0
  local stream = F.chain_length(h)
  value = nil
  collectgarbage("collect")
  local before = F.heap_live()
  local base = before - chain_heap
  F.heap_reset_peak()
  local ok, decoded = pcall(T.unpack, h)
  if not ok then error("unpack: " .. tostring(decoded)) end
  local peak = F.heap_peak()
  local after = F.heap_live()
  local values_heap = after - base
  assert(type(decoded) == "table" and #decoded == count, "unpack gave back a different value")
  local f = assert(io.open(opt.out or ("memory-" .. interpreter .. ".tsv"), "w"))
  f:write("interpreter\tstream_bytes\tchain_heap\tvalues_heap\tpeak_above_base\n")
  f:write(table.concat({ interpreter, stream, chain_heap, values_heap, peak - base }, "\t"), "\n")
  f:close()
else
  error("unknown mode " .. mode)
end
