-- Turns the bench's measurements into docs/bench-<interpreter>.md and the
-- data files of the chart. Usage:
--   lua5.1 bench/report.lua dir=OUTDIR docs=DOCSDIR interpreters="lua5.1 luajit"
-- OUTDIR holds time-<i>.tsv, and where they were made growth-<i>.tsv,
-- memory-<i>.tsv, depth-<i>.txt, notes-<i>.txt, documents-<i>.tsv and
-- callgrind-<i>.tsv.
package.path = (arg[0]:match("^(.*)/[^/]*$") or ".") .. "/?.lua;" .. package.path
local U = require "bench_util"
local opt = U.options(arg)
local dir = assert(opt.dir, "dir= is needed")
local docs = opt.docs or "docs"
local interpreters = {}
for i in (opt.interpreters or "lua5.1 luajit"):gmatch("%S+") do interpreters[#interpreters + 1] = i end

local workload_order = { "ints", "doubles", "records", "strings", "nested", "json_iso639", "json_iso3166", "json_mdn",
  "json_ec2", "json_aflow" }
local encoder_order = { "block", "flat", "marshal", "cjson", "mpack", "msgpack", "strbuf" }
local encoder_label = {
  block = "block", flat = "block+flat", marshal = "marshal", cjson = "cjson", mpack = "mpack",
  msgpack = "msgpack", strbuf = "string.buffer",
}
local clone_order = { "mar_clone", "pl_deepcopy" }

local read_tsv, read_text, fmt = U.read_tsv, U.read_file, U.fmt

local function index(rows)
  local t = {}
  for _, r in ipairs(rows or {}) do t[r.workload .. "|" .. r.codec .. "|" .. r.op] = r end
  return t
end

local function present(rows, field, value)
  for _, r in ipairs(rows) do if r[field] == value then return true end end
  return false
end

local function ordered(rows, field, order)
  local list = {}
  for _, name in ipairs(order) do if present(rows, field, name) then list[#list + 1] = name end end
  return list
end

local function ratio_table(out, by, workloads, codecs, op, floor_label, labels)
  out[#out + 1] = "| workload | floor ns/value | " .. table.concat((function()
    local t = {}
    for i, c in ipairs(codecs) do t[i] = labels[c] or c end
    return t
  end)(), " | ") .. " |"
  out[#out + 1] = "|---|---:|" .. string.rep("---:|", #codecs)
  for _, w in ipairs(workloads) do
    local floor = by[w .. "|floor|" .. op]
    local cells = { w, floor and fmt(floor.floor_ns, 1) or "–" }
    for _, c in ipairs(codecs) do
      local r = by[w .. "|" .. c .. "|" .. op]
      cells[#cells + 1] = r and fmt(r.ratio) or "–"
    end
    out[#out + 1] = "| " .. table.concat(cells, " | ") .. " |"
  end
  out[#out + 1] = ""
  out[#out + 1] = "The floor column is the " .. floor_label .. " in nanoseconds per value; every other cell is a time divided by it."
  out[#out + 1] = ""
end

-- Block encode against the block-copy floor and marshal encode against the
-- string-copy floor, next to both against the visit floor. unit names what
-- the floor columns count per value.
local function copy_floor_table(out, by, workloads, unit)
  out[#out + 1] = "| workload | visit floor " .. unit .. " | block-copy floor " .. unit ..
    " | ÷ visit | block ÷ visit | block ÷ block-copy | string-copy floor " .. unit ..
    " | ÷ visit | marshal ÷ visit | marshal ÷ string-copy |"
  out[#out + 1] = "|---|" .. string.rep("---:|", 9)
  local function ratio(w, c, op) local r = by[w .. "|" .. c .. "|" .. op]; return r and fmt(r.ratio) or "–" end
  local function per(w, c, op) local r = by[w .. "|" .. c .. "|" .. op]; return r and fmt(r.floor_ns, 1) or "–" end
  for _, w in ipairs(workloads) do
    if by[w .. "|copyfloor_block|encode"] then
      out[#out + 1] = "| " .. table.concat({ w, per(w, "floor", "encode"),
        per(w, "copyfloor_block", "encode"), ratio(w, "copyfloor_block", "encode"),
        ratio(w, "block", "encode"), ratio(w, "block", "encode_copyfloor_block"),
        per(w, "copyfloor_string", "encode"), ratio(w, "copyfloor_string", "encode"),
        ratio(w, "marshal", "encode"), ratio(w, "marshal", "encode_copyfloor_string") }, " | ") .. " |"
    end
  end
  out[#out + 1] = ""
end

-- Each target: a line with the measured numbers and whether it is met.
local function targets(out, interp, by, workloads, codecs, growth, depth_text, cgby)
  local function r(w, c, op) local x = by[w .. "|" .. c .. "|" .. op]; return x and x.ratio end
  local has = {}
  for _, c in ipairs(codecs) do has[c] = true end
  local lines = {}
  local function verdict(ok) return ok and "met" or "**missed**" end
  local function bound(codec, op, limit, list, what)
    local worst, worst_w, parts = nil, nil, {}
    for _, w in ipairs(list) do
      local x = r(w, codec, op)
      if x then
        parts[#parts + 1] = w .. " " .. fmt(x)
        if not worst or x > worst then worst, worst_w = x, w end
      end
    end
    -- The same bound by instruction count, where callgrind has run.
    local cg_worst
    for _, w in ipairs(list) do
      local x = cgby and cgby[w .. "|" .. codec .. "|" .. op]
      if x and (not cg_worst or x.ratio > cg_worst) then cg_worst = x.ratio end
    end
    local cg_text = cg_worst and string.format("; by instructions worst %s", fmt(cg_worst)) or ""
    if worst then
      lines[#lines + 1] = string.format("- %s ≤ %.1f× floor: worst %s (%s) — %s. [%s%s]", what, limit, fmt(worst),
        worst_w, verdict(worst <= limit), table.concat(parts, ", "), cg_text)
    else
      lines[#lines + 1] = string.format("- %s ≤ %.1f× floor: not measured (not landed).", what, limit)
    end
  end
  -- All but long strings, which have copy floors of their own; and the
  -- records and JSON documents, where keys repeat.
  local main, keyed = {}, {}
  for _, w in ipairs(workloads) do
    if w ~= "strings" then main[#main + 1] = w end
    if w == "records" or w:match("^json_") then keyed[#keyed + 1] = w end
  end
  for _, codec in ipairs({ "block", "flat", "marshal" }) do
    local name = codec == "flat" and "block+flat" or codec
    bound(codec, "decode", 1.0, keyed, name .. " decode of records and JSON")
  end
  bound("block", "encode", 1.2, main, "block encode (all but strings)")
  bound("block", "decode", 1.2, main, "block decode (all but strings)")
  bound("flat", "encode", 1.2, main, "block+flat encode (all but strings)")
  bound("flat", "decode", 1.2, main, "block+flat decode (all but strings)")
  bound("marshal", "encode", 1.3, main, "marshal encode (all but strings)")
  bound("marshal", "decode", 1.2, workloads, "marshal decode")
  bound("mar_clone", "clone", 1.3, main, "mar_clone (all but strings; floor: the C deep copy)")
  bound("block", "encode_copyfloor_block", 1.5, { "strings" }, "block encode of strings against the block-copy floor")
  bound("marshal", "encode_copyfloor_string", 1.5, { "strings" }, "marshal encode of strings against the string-copy floor")
  -- Faster than every peer: the peer's ratio over ours, per workload and op.
  for _, mine in ipairs({ "block", "marshal" }) do
    for _, op in ipairs({ "encode", "decode" }) do
      local worst, where = nil, nil
      for _, peer in ipairs({ "cjson", "mpack", "msgpack" }) do
        for _, w in ipairs(workloads) do
          local a, b = r(w, mine, op), r(w, peer, op)
          if a and b then
            local speedup = b / a
            if not worst or speedup < worst then worst, where = speedup, peer .. " on " .. w end
          end
        end
      end
      if worst then
        lines[#lines + 1] = string.format("- %s %s faster than cjson, mpack and messagepack everywhere: least lead %s× (%s) — %s.",
          mine, op, fmt(worst), where, verdict(worst > 1))
      end
    end
  end
  if has.strbuf then
    for _, op in ipairs({ "encode", "decode" }) do
      local worst, where = nil, nil
      for _, w in ipairs(workloads) do
        local a, b = r(w, "block", op), r(w, "strbuf", op)
        if a and b then
          if not worst or a / b > worst then worst, where = a / b, w end
        end
      end
      if worst then
        lines[#lines + 1] = string.format("- block %s ≤ 3× string.buffer: worst %s× (%s) — %s.", op, fmt(worst), where,
          verdict(worst <= 3))
      end
    end
  end
  do
    local worst, where = nil, nil
    for _, w in ipairs(workloads) do
      local a, b = r(w, "mar_clone", "clone"), r(w, "pl_deepcopy", "clone")
      if a and b then
        if not worst or b / a < worst then worst, where = b / a, w end
      end
    end
    if worst then
      lines[#lines + 1] = string.format("- mar_clone ≥ 2.5× faster than penlight deepcopy%s: least %s× (%s) — %s.",
        interp == "lua5.1" and "" or " (the target is for lua5.1)", fmt(worst), where,
        interp == "lua5.1" and verdict(worst >= 2.5) or "for information")
    else
      lines[#lines + 1] = "- mar_clone vs penlight deepcopy: not measured (mar_clone not landed)."
    end
  end
  if growth then
    local by_codec = {}
    for _, g in ipairs(growth) do
      local key = g.codec .. " " .. g.op
      by_codec[key] = by_codec[key] or {}
      table.insert(by_codec[key], g)
    end
    local keys = {}
    for k in pairs(by_codec) do keys[#keys + 1] = k end
    table.sort(keys)
    -- The floor at the same size, to tell the interpreter's own growth
    -- (its allocator, the caches) from the codec's.
    local floor_ns = {}
    for _, g in ipairs(growth) do
      if g.codec == "floor" then floor_ns[g.op .. g.values] = g.ns_per_value end
    end
    for _, k in ipairs(keys) do
      local lo, hi, rlo, rhi, parts = nil, nil, nil, nil, {}
      table.sort(by_codec[k], function(a, b) return a.values < b.values end)
      for _, g in ipairs(by_codec[k]) do
        lo = math.min(lo or g.ns_per_value, g.ns_per_value)
        hi = math.max(hi or g.ns_per_value, g.ns_per_value)
        local f = floor_ns[g.op .. g.values]
        if f and g.codec ~= "floor" then
          local q = g.ns_per_value / f
          rlo, rhi = math.min(rlo or q, q), math.max(rhi or q, q)
        end
        parts[#parts + 1] = string.format("10^%d: %s ns", math.floor(math.log10(g.values) + 0.5), fmt(g.ns_per_value, 1))
      end
      local is_floor = k:match("^floor ") ~= nil
      lines[#lines + 1] = string.format("- growth of %s, 10^3 to 10^6 integers, within 20%%: max/min %s — %s. [%s%s]", k,
        fmt(hi / lo), is_floor and "the interpreter's own, for reference" or verdict(hi / lo <= 1.2), table.concat(parts, ", "),
        rlo and string.format("; ratio to the floor of the same size, max/min %s", fmt(rhi / rlo)) or "")
    end
  end
  if depth_text then
    lines[#lines + 1] = "- marshal encode nested 1 vs 200 deep (bench/marshal_depth.lua): " ..
      depth_text:gsub("%s+$", ""):gsub("\n", "; ")
  end
  for _, l in ipairs(lines) do out[#out + 1] = l end
  out[#out + 1] = ""
end

-- How long the run took and on how many cores, as `make bench` wrote them
-- (run-time.txt: seconds, then cores).
local function run_time(rounds)
  local text = read_text(dir .. "/run-time.txt")
  local seconds, cores = (text or ""):match("^(%d+)%s+(%d+)")
  if not seconds then return "" end
  seconds = tonumber(seconds)
  return string.format("This run of `make bench` took %d min %02d s on a machine of %s cores, the callgrind pass included; " ..
    "its timed parts run one at a time on one core, so more cores do not shorten them, and its rounds (%d here) are set by " ..
    "`BENCH_ROUNDS=N`. ", math.floor(seconds / 60), seconds % 60, cores, rounds)
end

local message_order = { "call", "floor", "block", "flat", "marshal", "cjson", "mpack", "msgpack", "strbuf" }
local message_label = { call = "empty C call", floor = "floor" }
for k, v in pairs(encoder_label) do message_label[k] = v end
local message_variants = { "encode|kept", "encode|dropped", "decode|kept", "decode|dropped" }

local function ns(x)
  if x == nil then return "–" end
  return string.format(x < 100 and "%.1f" or "%.0f", x)
end

-- The small messages, mar_encode by message size, and the cost of
-- interning strings that differ in few bytes.
local function message_sections(out, messages, sweep, interning)
  local by = {}
  for _, r in ipairs(messages) do by[r.codec .. "|" .. r.op .. "|" .. r.results] = r end
  local codecs = ordered(messages, "codec", message_order)
  local count, samples = messages[1].messages, messages[1].samples
  out[#out + 1] = "## Small messages"
  out[#out + 1] = ""
  out[#out + 1] = string.format("%d messages, each a record of five fields (an int, a short string, a double, a boolean and " ..
    "a two-element array), encoded with one call each and decoded with one call each, as a server sends and receives them. " ..
    "Each cell is the median over %d interleaved rounds of the time per message, and in brackets the median of that time " ..
    "over lua-cjson's in the same round. *Kept*: every result stored in a preallocated array, the collector stopped, as in " ..
    "the whole-workload tables. *Dropped*: no result kept and the collector running, so that collecting each message's garbage is part " ..
    "of its cost; a chain or flat buffer that is dropped is freed in the loop, as a host frees it once it is sent. " ..
    "block+flat encodes with `pack` and `serialize` and frees the chain in the same loop; it decodes with `deserialize`. " ..
    "The empty C call is the loop and a call into C that does nothing. The floor makes what any codec must, through the " ..
    "Lua C API and with no format: to encode, it walks the message and makes one string of its string bytes; to decode, " ..
    "it builds the same table from a prepared native list, interning the same strings.", count, samples)
  out[#out + 1] = ""
  out[#out + 1] = "| codec | bytes | encode, kept | encode, dropped | decode, kept | decode, dropped |"
  out[#out + 1] = "|---|---:|---:|---:|---:|---:|"
  for _, c in ipairs(codecs) do
    local cells = { message_label[c] }
    local any = by[c .. "|encode|kept"]
    cells[2] = any and any.bytes ~= "" and fmt(any.bytes, 0) or "–"
    for _, v in ipairs(message_variants) do
      local r = by[c .. "|" .. v]
      if r then
        cells[#cells + 1] = ns(r.ns) .. " ns" .. (r.to_cjson ~= "" and " (" .. fmt(r.to_cjson) .. ")" or "")
      else
        cells[#cells + 1] = "–"
      end
    end
    out[#out + 1] = "| " .. table.concat(cells, " | ") .. " |"
  end
  out[#out + 1] = ""
  out[#out + 1] = "The same times over the floor's of the same round:"
  out[#out + 1] = ""
  out[#out + 1] = "| codec | encode, kept | encode, dropped | decode, kept | decode, dropped |"
  out[#out + 1] = "|---|---:|---:|---:|---:|"
  for _, c in ipairs(codecs) do
    if c ~= "call" and c ~= "floor" then
      local cells = { message_label[c] }
      for _, v in ipairs(message_variants) do
        local r = by[c .. "|" .. v]
        cells[#cells + 1] = r and fmt(r.to_floor) or "–"
      end
      out[#out + 1] = "| " .. table.concat(cells, " | ") .. " |"
    end
  end
  out[#out + 1] = ""
  if sweep and #sweep > 0 then
    out[#out + 1] = "## mar_encode by message size"
    out[#out + 1] = ""
    out[#out + 1] = string.format("One message encoded over and over, results dropped, the collector stopped, at sizes from %d bytes to %d: " ..
      "an array of ints, short strings, doubles and booleans in turn, padded to the exact size by one string under key `true`. " ..
      "The same message each call: its result string is interned after the first call and found after that, so what a " ..
      "size costs here is the encoder's own work and the string's hash and comparison. " ..
      "Medians over %d rounds. A cost that steps at some size shows as a jump in the last two columns: " ..
      "what a call costs more than one of the row above, in all and per byte added (where 16 bytes or more were added).",
      sweep[1].bytes, sweep[#sweep].bytes, sweep[1].samples)
    out[#out + 1] = ""
    out[#out + 1] = "| bytes | array values | ns per call | ns per byte | ns more than the row above | per byte added |"
    out[#out + 1] = "|---:|---:|---:|---:|---:|---:|"
    local prev
    for _, r in ipairs(sweep) do
      local more, per = "–", "–"
      if prev then
        more = string.format("%+.0f", r.ns - prev.ns)
        if r.bytes - prev.bytes >= 16 then per = string.format("%+.2f", (r.ns - prev.ns) / (r.bytes - prev.bytes)) end
      end
      out[#out + 1] = "| " .. table.concat({ tostring(r.bytes), tostring(r.values), ns(r.ns), fmt(r.ns / r.bytes),
        more, per }, " | ") .. " |"
      prev = r
    end
    out[#out + 1] = ""
  end
  if interning and #interning > 0 then
    local cell = {}
    local lengths, seen = {}, {}
    for _, r in ipairs(interning) do
      cell[r.len .. "|" .. r.kind] = r
      if not seen[r.len] then seen[r.len] = true; lengths[#lengths + 1] = r.len end
    end
    out[#out + 1] = "## Interning strings that differ in few bytes"
    out[#out + 1] = ""
    out[#out + 1] = string.format("What the interpreter itself charges to make a string that is not interned yet, as every decoder " ..
      "does for each new string it reads: %d strings made from a native list (the floor's rebuild, one `lua_pushlstring` each), " ..
      "either alike but for a six-digit counter 10 bytes in, or random in every byte; the median over %d rounds. " ..
      "Strings that the interpreter's hash cannot tell apart share a chain of its string table, and each new one is compared " ..
      "with those before it.", interning[1].strings, interning[1].samples)
    out[#out + 1] = ""
    out[#out + 1] = "| bytes | counter, ns per string | random, ns per string | counter ÷ random |"
    out[#out + 1] = "|---:|---:|---:|---:|"
    for _, len in ipairs(lengths) do
      local c, r = cell[len .. "|counter"], cell[len .. "|random"]
      out[#out + 1] = "| " .. table.concat({ tostring(len), ns(c and c.ns), ns(r and r.ns),
        c and r and fmt(c.ns / r.ns) or "–" }, " | ") .. " |"
    end
    out[#out + 1] = ""
  end
end

local chart_rows = {}

for _, interp in ipairs(interpreters) do
  local rows = read_tsv(dir .. "/time-" .. interp .. ".tsv")
  local cg = read_tsv(dir .. "/callgrind-" .. interp .. ".tsv")
  local messages = read_tsv(dir .. "/messages-" .. interp .. ".tsv")
  if rows or cg or messages then
    local by = index(rows)
    local workloads = ordered(rows or {}, "workload", workload_order)
    local codecs = ordered(rows or {}, "codec", encoder_order)
    local clones = ordered(rows or {}, "codec", clone_order)
    local cgby = cg and index(cg)
    local out = {}
    out[#out + 1] = "# Tolvane benchmark under " .. interp
    out[#out + 1] = ""
    if rows then
      local samples = 0
      for _, r in ipairs(rows) do if r.codec ~= "floor" then samples = math.max(samples, r.samples) end end
      out[#out + 1] = "Made by `make bench` (bench/run.lua) in its build folder; `make bench-docs` puts it in docs/. Each cell is the median over " .. samples ..
        " interleaved rounds of a codec's time divided by its floor's: lower is better, 1.00 is the floor. " ..
        "An encode is divided by the visit floor timed just before it, so that a drift of the machine's speed stays out of the ratio; " ..
        "the floors that allocate (rebuild, deep copy, the copy floors) are timed before and after each round's codecs, the faster of the two standing for the round, " ..
        "since a codec timed right after one of them would run in the heap it left. " ..
        "The encode floor only visits every value through the Lua C API as an encoder must (array part by index, the rest by `lua_next`); " ..
        "the decode floor only rebuilds the same value from a prepared native list, with no parsing; the clone floor is a plain C deep copy. " ..
        "The collector is stopped during each timed call. A value is every table, array element, hash key and hash value of the workload, as the visit floor counts them."
      out[#out + 1] = ""
      out[#out + 1] = "Codecs: block = Tolvane `pack`/`unpack`; block+flat = `pack`+`serialize` / `deserialize`; marshal = `mar_encode`/`mar_decode`; " ..
        "cjson = lua-cjson (default settings: 14 significant digits, number keys of mixed tables become strings); " ..
        "mpack = lua-mpack; msgpack = lua-messagepack (pure Lua)" ..
        (present(rows, "codec", "strbuf") and "; string.buffer = LuaJIT's built-in encoder, which reads tables from inside the VM, below the C API floor" or "") .. "."
      out[#out + 1] = ""
      out[#out + 1] = run_time(samples) .. "The freed C heap is kept in the process " ..
        "(mallopt in the floor module), as a long-running host's heap is, so that no codec pays the kernel's page faults for memory it had just freed."
      out[#out + 1] = ""
      local documents = read_tsv(dir .. "/documents-" .. interp .. ".tsv")
      if documents and #documents > 0 then
        out[#out + 1] = "## The JSON documents"
        out[#out + 1] = ""
        out[#out + 1] = "Real files that Debian packages ship (`make bench` installs the packages), decoded with lua-cjson; " ..
          "an object member that is JSON null is dropped, as a Lua table holding the document has no such key. " ..
          "Bytes are the file's; values are those of the workload (of its part, where one is named), counted as above."
        out[#out + 1] = ""
        out[#out + 1] = "| workload | package | path | part | bytes | values | shape |"
        out[#out + 1] = "|---|---|---|---|---:|---:|---|"
        for _, d in ipairs(documents) do
          out[#out + 1] = "| " .. table.concat({ d.workload, d.package, "`" .. d.path .. "`", d.part ~= "" and d.part or "whole",
            tostring(d.file_bytes), tostring(d.values), d.shape }, " | ") .. " |"
        end
        out[#out + 1] = ""
      end
      out[#out + 1] = "## Encode (time ÷ visit floor)"
      out[#out + 1] = ""
      ratio_table(out, by, workloads, codecs, "encode", "visit floor", encoder_label)
      if present(rows, "codec", "copyfloor_block") then
        out[#out + 1] = "## Encode against the copy floors"
        out[#out + 1] = ""
        out[#out + 1] = "The visit floor copies no byte, so on strings a ratio to it mostly counts the copy that any encoder must make. " ..
          "Two more floors walk the value the same way and copy every string's bytes (keys too), and nothing else: " ..
          "the block-copy floor into a chain of 128-byte blocks from `malloc`, as `pack` must (the chain is freed after the timing); " ..
          "the string-copy floor into one growing buffer that it pushes with `lua_pushlstring`, as `mar_encode` must. " ..
          "Each is timed in the same rounds as the codecs; its \"÷ visit\" column is its own time over the visit floor's. " ..
          "On workloads without strings both cost what the visit floor costs."
        out[#out + 1] = ""
        copy_floor_table(out, by, workloads, "ns/value")
      end
      out[#out + 1] = "## Decode (time ÷ rebuild floor)"
      out[#out + 1] = ""
      ratio_table(out, by, workloads, codecs, "decode", "rebuild floor", encoder_label)
      if #clones > 0 then
        out[#out + 1] = "## Clone (time ÷ C deep copy)"
        out[#out + 1] = ""
        ratio_table(out, by, workloads, clones, "clone", "C deep copy", { mar_clone = "mar_clone", pl_deepcopy = "penlight deepcopy" })
      end
      out[#out + 1] = "## Encoded bytes per value"
      out[#out + 1] = ""
      out[#out + 1] = "| workload | " .. table.concat((function()
        local t = {}
        for i, c in ipairs(codecs) do t[i] = encoder_label[c] end
        return t
      end)(), " | ") .. " |"
      out[#out + 1] = "|---|" .. string.rep("---:|", #codecs)
      for _, w in ipairs(workloads) do
        local cells = { w }
        for _, c in ipairs(codecs) do
          local r = by[w .. "|" .. c .. "|encode"]
          cells[#cells + 1] = r and fmt(r.bytes_per_value) or "–"
        end
        out[#out + 1] = "| " .. table.concat(cells, " | ") .. " |"
      end
      out[#out + 1] = ""
    elseif cg then
      out[#out + 1] = "Instruction counts only, made by `make bench-callgrind`: `make bench` adds the times."
      out[#out + 1] = ""
    end
    if messages then message_sections(out, messages, read_tsv(dir .. "/sweep-" .. interp .. ".tsv"),
      read_tsv(dir .. "/interning-" .. interp .. ".tsv")) end
    if cg then
      out[#out + 1] = "## Instruction counts (callgrind, ratio to the floor's)"
      out[#out + 1] = ""
      out[#out + 1] = "From the callgrind pass of `make bench` (or `make bench-callgrind` alone) on workloads at 1/10 size; each op is counted after a full collection, with the chunks that collection freed merged in the C heap first (malloc_trim), so that no op's first large malloc is charged for them; stable from run to run, for comparing two versions of Tolvane. Columns: encode / decode."
      out[#out + 1] = ""
      local cgcodecs = ordered(cg, "codec", encoder_order)
      out[#out + 1] = "| workload | " .. table.concat((function()
        local t = {}
        for i, c in ipairs(cgcodecs) do t[i] = encoder_label[c] end
        return t
      end)(), " | ") .. " |"
      out[#out + 1] = "|---|" .. string.rep("---:|", #cgcodecs)
      for _, w in ipairs(ordered(cg, "workload", workload_order)) do
        local cells = { w }
        for _, c in ipairs(cgcodecs) do
          local e, d = cgby[w .. "|" .. c .. "|encode"], cgby[w .. "|" .. c .. "|decode"]
          cells[#cells + 1] = (e and fmt(e.ratio) or "–") .. " / " .. (d and fmt(d.ratio) or "–")
        end
        out[#out + 1] = "| " .. table.concat(cells, " | ") .. " |"
      end
      out[#out + 1] = ""
      if cgby and present(cg, "codec", "copyfloor_block") then
        out[#out + 1] = "The same against the copy floors, by instructions (floor columns in instructions per value):"
        out[#out + 1] = ""
        copy_floor_table(out, cgby, ordered(cg, "workload", workload_order), "Ir/value")
      end
    end

    if rows then
      out[#out + 1] = "## Targets"
      out[#out + 1] = ""
      targets(out, interp, by, workloads, codecs, read_tsv(dir .. "/growth-" .. interp .. ".tsv"),
        read_text(dir .. "/depth-" .. interp .. ".txt"), cgby)

      local mem = read_tsv(dir .. "/memory-" .. interp .. ".tsv")
      if mem and mem[1] then
        local m = mem[1]
        out[#out + 1] = "## Memory of unpack"
        out[#out + 1] = ""
        out[#out + 1] = string.format(
          "A chain of %.1f MB of stream (%.1f MB of C heap in blocks) holding %.0fk strings of 10 to 2000 bytes decodes into %.1f MB of Lua values. " ..
          "The peak heap during `unpack`, above what was live without the chain, is %.1f MB: %.2f× the chain's heap; keeping every block to the end would need %.2f×. " ..
          "Counted exactly by bench/heapcount.c (preloaded), which sees the Lua heap only under lua5.1.",
          m.stream_bytes / 1e6, m.chain_heap / 1e6, m.stream_bytes / 1008 / 1000, m.values_heap / 1e6, m.peak_above_base / 1e6,
          m.peak_above_base / m.chain_heap, (m.chain_heap + m.values_heap) / m.chain_heap)
        out[#out + 1] = ""
      end
    end
    local notes = read_text(dir .. "/notes-" .. interp .. ".txt")
    if notes and notes:match("%S") then
      out[#out + 1] = "## Not measured"
      out[#out + 1] = ""
      for line in notes:gmatch("[^\n]+") do out[#out + 1] = "- " .. line end
      out[#out + 1] = ""
    end
    local f = assert(io.open(docs .. "/bench-" .. interp .. ".md", "w"))
    f:write(table.concat(out, "\n"))
    f:close()

    if rows then
      -- Chart data: one file per interpreter and op, a row per workload, a
      -- column per codec (missing values as "?").
      for _, op in ipairs({ "encode", "decode" }) do
        local path = dir .. "/chart-" .. interp .. "-" .. op .. ".dat"
        local cf = assert(io.open(path, "w"))
        cf:write("workload")
        for _, c in ipairs(encoder_order) do cf:write("\t", encoder_label[c]) end
        cf:write("\n")
        for _, w in ipairs(workloads) do
          cf:write((w:gsub("_", "-")))
          for _, c in ipairs(encoder_order) do
            local r = by[w .. "|" .. c .. "|" .. op]
            cf:write("\t", r and string.format("%.3f", r.ratio) or "?")
          end
          cf:write("\n")
        end
        cf:close()
        chart_rows[#chart_rows + 1] = path
      end
    end
  end
end
