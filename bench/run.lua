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
-- Other keys: rounds=N, scale=X (workload size factor), only=NAME,NAME (those
-- workloads alone), out=FILE, and for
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
local W = require "workloads"
local C = require "codecs"

local function median(list)
  local t = {}
  for i, v in ipairs(list) do t[i] = v end
  table.sort(t)
  local n = #t
  if n == 0 then return nil end
  if n % 2 == 1 then return t[(n + 1) / 2] end
  return (t[n / 2] + t[n / 2 + 1]) / 2
end

-- Times one call with the collector stopped, so that no op pays for
-- another's garbage; the collection between ops is not timed.
local function timed(f, a)
  collectgarbage("collect")
  collectgarbage("stop")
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
  -- The instruction total of every label in the callgrind dumps of dir.
  local function read_dumps(dir)
    local ir = {}
    local p = assert(io.popen('ls "' .. dir .. '"'))
    for name in p:lines() do
      if name:match("^callgrind%.out") then
        local f = assert(io.open(dir .. "/" .. name))
        local label, total
        for line in f:lines() do
          label = label or line:match("^desc: Trigger: Client Request: (.*)$")
          total = total or tonumber(line:match("^summary: (%d+)") or line:match("^totals: (%d+)") or "")
        end
        f:close()
        -- A label measured more than once counts its cheapest run, as the
        -- timed rounds do.
        if label and total then ir[label] = math.min(ir[label] or math.huge, total) end
      end
    end
    p:close()
    return ir
  end

  if mode == "cgcompare" then
    local old = read_dumps(assert(opt.old, "old= is needed"))
    local new = read_dumps(assert(opt.new, "new= is needed"))
    local tolvane = { block = true, flat = true, marshal = true, mar_clone = true }
    local labels = {}
    for label in pairs(new) do
      local codec = label:match("^.-|(.-)|")
      if tolvane[codec] and old[label] then labels[#labels + 1] = label end
    end
    table.sort(labels)
    if #labels == 0 then error("no label of Tolvane's in both runs") end
    print(string.format("%-16s %-10s %-8s %14s %14s %9s", "workload", "codec", "op", "old Ir", "new Ir", "new/old"))
    local logsum = 0
    for _, label in ipairs(labels) do
      local w, codec, op = label:match("^(.-)|(.-)|(.-)$")
      local q = new[label] / old[label]
      logsum = logsum + math.log(q)
      print(string.format("%-16s %-10s %-8s %14d %14d %9.4f", w, codec, op, old[label], new[label], q))
    end
    print(string.format("geometric mean of new/old over %d labels: %.4f", #labels, math.exp(logsum / #labels)))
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
  local total = #workloads * (#encoders + #clones + 3) + #notes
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
