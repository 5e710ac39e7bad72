-- Runs the scaling benchmark (bench/scaling/) over thread counts, shapes,
-- transports and placements, then writes DIR/scaling.md (given as docs=DIR)
-- and the data of its chart. Run by `make bench-scaling`, which gives it a
-- copy of docs/scaling.md in its build folder; needs Tolvane on LUA_CPATH
-- (for the message sizes) and the benchmark's build folder.
--
--   lua5.1 bench/scaling_report.lua bin=DIR out=DIR docs=DIR [threads="1 2 4 8"]
--          [repeats=5] [record=N] [document=N]
local opts = {repeats = "5", record = "100000", document = "10000"}
for _, a in ipairs(arg) do
  local k, v = a:match("^(%w+)=(.*)$")
  if k then opts[k] = v end
end
assert(opts.bin and opts.out and opts.docs, "bin=, out= and docs= are needed")
local repeats = tonumber(opts.repeats)
local worker = "bench/scaling_worker.lua"

local function shell(cmd)
  local p = assert(io.popen(cmd))
  local out = p:read("*a")
  p:close()
  return out
end

local nproc = tonumber(shell("nproc")) or 1
local function loadavg() return (shell("cat /proc/loadavg"):match("^(%S+ %S+ %S+)")) or "?" end
local load_before = loadavg()
local threads = {}
do
  local seen = {}
  local list = opts.threads or ("1 2 4 8 " .. nproc)
  for n in list:gmatch("%d+") do
    n = tonumber(n)
    if n <= nproc and not seen[n] then seen[n] = true threads[#threads + 1] = n end
  end
  table.sort(threads)
end

local interpreters = {{"lua51", "Lua 5.1"}, {"luajit", "LuaJIT"}}
local shapes = {"record", "document"}
local transports = {"chain", "flat"}
-- Placement and the C heap: messages around the ring of threads, the same
-- work with each thread taking its own messages, the ring again with glibc's
-- malloc held to one arena, the ring with 144-byte chunks (a block) made
-- fastbin chunks, and (flat buffers) the ring with every buffer handed back
-- to its maker to free.
local all_variants = {
  {key = "ring", placement = "ring", env = "", label = "ring"},
  {key = "self", placement = "self", env = "", label = "own thread"},
  {key = "ring1", placement = "ring", env = "MALLOC_ARENA_MAX=1 ", label = "ring, 1 arena"},
  {key = "fast", placement = "ring", env = "GLIBC_TUNABLES=glibc.malloc.mxfast=160 ", label = "ring, mxfast 160"},
  {key = "back", placement = "back", env = "", label = "ring, freed by maker", only = "flat"},
}
local function variants_for(transport)
  local list = {}
  for _, v in ipairs(all_variants) do
    if not v.only or v.only == transport then list[#list + 1] = v end
  end
  return list
end

local function run_once(interp, n, shape, transport, variant)
  local line = shell(string.format("%s%s/tolvane_scaling_%s %s %d %s %s %s %s", variant.env, opts.bin, interp,
                                   worker, n, shape, transport, variant.placement, opts[shape]))
  local fields = {}
  for f in line:gmatch("[^\t\n]+") do fields[#fields + 1] = f end
  assert(#fields == 8, "benchmark failed: " .. line)
  return {rate = tonumber(fields[7]), switches = tonumber(fields[8]), messages = tonumber(fields[5])}
end

local function median_run(...)
  local runs = {}
  for i = 1, repeats do runs[i] = run_once(...) end
  table.sort(runs, function(a, b) return a.rate < b.rate end)
  return runs[math.floor((repeats + 1) / 2)]
end

local results = {}  -- results[interp][shape][transport][variant][n] = {rate, switches}
for _, ip in ipairs(interpreters) do
  results[ip[1]] = {}
  for _, shape in ipairs(shapes) do
    results[ip[1]][shape] = {}
    for _, transport in ipairs(transports) do
      results[ip[1]][shape][transport] = {}
      for _, v in ipairs(variants_for(transport)) do results[ip[1]][shape][transport][v.key] = {} end
    end
  end
end

local tsv_path = opts.out .. "/scaling.tsv"
if opts.reuse then
  -- The tables and the chart again from the figures of the last run.
  local tsv = assert(io.open(tsv_path))
  tsv:read("*l")
  for line in tsv:lines() do
    local interp, shape, transport, key, n, rate, switches =
      line:match("^(%S+)\t(%S+)\t(%S+)\t(%S+)\t(%d+)\t(%S+)\t(%S+)$")
    results[interp][shape][transport][key][tonumber(n)] = {rate = tonumber(rate), switches = tonumber(switches)}
  end
  tsv:close()
else
  local tsv = assert(io.open(tsv_path, "w"))
  tsv:write("interpreter\tshape\ttransport\tvariant\tthreads\tmessages_per_s\tcontext_switches_per_1000\n")
  for _, ip in ipairs(interpreters) do
    for _, shape in ipairs(shapes) do
      for _, transport in ipairs(transports) do
        for _, v in ipairs(variants_for(transport)) do
          local row = results[ip[1]][shape][transport][v.key]
          for _, n in ipairs(threads) do
            local r = median_run(ip[1], n, shape, transport, v)
            row[n] = {rate = r.rate, switches = 1000 * r.switches / r.messages}
            tsv:write(string.format("%s\t%s\t%s\t%s\t%d\t%.0f\t%.2f\n", ip[1], shape, transport, v.key, n,
                                    row[n].rate, row[n].switches))
          end
          io.stderr:write(string.format("%s %s %s %s done\n", ip[1], shape, transport, v.key))
        end
      end
    end
  end
  tsv:close()
end

-- One thread alone does the same work in every variant (the ring of one
-- thread is its own thread), so the baseline of a shape and transport is the
-- median of all their one-thread figures: a single lucky or unlucky run
-- does not skew every ratio of its column.
local baseline = {}
for _, ip in ipairs(interpreters) do
  for _, shape in ipairs(shapes) do
    for _, transport in ipairs(transports) do
      local ones = {}
      for _, row in pairs(results[ip[1]][shape][transport]) do ones[#ones + 1] = row[1].rate end
      table.sort(ones)
      local m = #ones
      local b = m % 2 == 1 and ones[(m + 1) / 2] or (ones[m / 2] + ones[m / 2 + 1]) / 2
      for _, row in pairs(results[ip[1]][shape][transport]) do baseline[row] = b end
    end
  end
end

-- Per-thread throughput relative to the same work on one thread.
local function per_thread(row, n) return row[n].rate / n / baseline[row] end

-- The chart's data: one file per interpreter and shape, a column per series.
for _, ip in ipairs(interpreters) do
  for _, shape in ipairs(shapes) do
    local f = assert(io.open(string.format("%s/scaling-%s-%s.dat", opts.out, ip[1], shape), "w"))
    local head = {"threads"}
    for _, transport in ipairs(transports) do
      for _, v in ipairs(variants_for(transport)) do head[#head + 1] = '"' .. transport .. ", " .. v.label .. '"' end
    end
    f:write(table.concat(head, "\t"), "\n")
    for _, n in ipairs(threads) do
      local cols = {tostring(n)}
      for _, transport in ipairs(transports) do
        for _, v in ipairs(variants_for(transport)) do
          cols[#cols + 1] = string.format("%.3f", per_thread(results[ip[1]][shape][transport][v.key], n))
        end
      end
      f:write(table.concat(cols, "\t"), "\n")
    end
    f:close()
  end
end

-- Where the time goes at the largest thread count up to 8, from perf's
-- inclusive shares, when perf can record here.
local function perf_shares(placement, n)
  if shell("command -v perf"):match("perf") == nil then return nil end
  local data = string.format("%s/perf-%s.data", opts.out, placement)
  local ok = os.execute(string.format("perf record -q -g -o %s %s/tolvane_scaling_luajit %s %d record chain %s %s >/dev/null 2>&1",
                                      data, opts.bin, worker, n, placement, opts.record))
  if ok ~= 0 and ok ~= true then return nil end
  local report = shell(string.format("perf report -i %s --children --stdio --sort symbol -g none 2>/dev/null", data))
  local shares = {}
  for children, sym in report:gmatch("\n%s+([%d%.]+)%%%s+[%d%.]+%%%s+%[.%]%s+([%w_@%.]+)") do
    shares[sym] = (shares[sym] or 0) + tonumber(children)
  end
  return shares
end
-- The summary tables and perf look at the largest count up to 8: at nproc
-- the benchmark shares the CPUs with whatever else runs.
local perf_n = 1
for _, n in ipairs(threads) do if n <= 8 then perf_n = n end end
local perf = {ring = perf_shares("ring", perf_n), self = perf_shares("self", perf_n)}

-- docs/scaling.md
local md = {}
local function w(...) md[#md + 1] = string.format(...) end
local function sizes()
  local W = dofile(worker)
  return W.size("record"), W.size("document")
end
local record_bytes, document_bytes = sizes()
local glibc = shell("getconf GNU_LIBC_VERSION"):gsub("%s+$", "")
local cpu = shell("grep -m1 'model name' /proc/cpuinfo"):gsub("^.-:%s*", ""):gsub("%s+$", "")

w("# Scaling across threads")
w("")
w("How many messages per second Lua states on separate threads hand to each")
w("other through Tolvane, at 1 to %d threads (`nproc` here). Made by `make bench-scaling`", nproc)
w("(bench/scaling/scaling.cpp, bench/scaling_worker.lua, bench/scaling_report.lua);")
w("the figures are one run on a machine shared with other work, so read the")
w("ratios, not the absolute rates.")
w("")
w("- Machine: %s, %d logical CPUs, %s; load average %s before the run, %s after", cpu, nproc, glibc,
  load_before, loadavg())
w("  (the load of other work: at %d threads the benchmark shares the CPUs).", nproc)
w("- Each of T threads owns a `lua_State` with the module. A message is made in")
w("  one state and taken apart in the next thread's state around a ring, passed")
w("  through a single-producer single-consumer queue of pointers (no lock):")
w("  - **chain**: `pack` in the maker; `unpack` in the taker, which frees the")
w("    blocks the maker allocated;")
w("  - **flat**: `pack` and `serialize` in the maker, which frees the chain;")
w("    `deserialize` in the taker, which then frees the flat buffer with `free`.")
w("- **own thread**: every thread takes its own messages apart: the same work")
w("  and the same code, with no memory crossing threads.")
w("- **ring, 1 arena**: the ring with `MALLOC_ARENA_MAX=1`.")
w("- **ring, mxfast 160**: the ring with `GLIBC_TUNABLES=glibc.malloc.mxfast=160`,")
w("  which makes chunks up to 160 bytes, a chain's 144-byte blocks among them,")
w("  fastbin chunks (the default stops at 128).")
w("- **ring, freed by maker** (flat buffers): the taker hands each buffer back")
w("  to the thread that made it, which frees it: messages cross threads, frees")
w("  do not.")
w("- Shapes: a small record (%d stream bytes: six fields) and a JSON-like", record_bytes)
w("  document (%d stream bytes: fifteen objects of five fields each, one a list).", document_bytes)
w("- Each figure is the median of %d runs of %s records or %s documents per thread.", repeats, opts.record,
  opts.document)
w("")
w("![Per-thread throughput relative to one thread](scaling.png)")
w("")

local function table_for(interp, label, shape)
  w("### %s, %s", label, shape == "record" and "small record" or "1 KB document")
  w("")
  local head = {"threads"}
  local rule = {"---:"}
  for _, transport in ipairs(transports) do
    for _, v in ipairs(variants_for(transport)) do
      head[#head + 1] = transport .. ", " .. v.label
      rule[#rule + 1] = "---:"
    end
  end
  w("| %s |", table.concat(head, " | "))
  w("|%s|", table.concat(rule, "|"))
  for _, n in ipairs(threads) do
    local cols = {tostring(n)}
    for _, transport in ipairs(transports) do
      for _, v in ipairs(variants_for(transport)) do
        local row = results[interp][shape][transport][v.key]
        if n == 1 then
          cols[#cols + 1] = string.format("%.0fk/s", row[1].rate / 1000)
        elseif not row[n] then
          cols[#cols + 1] = "–"
        else
          cols[#cols + 1] = string.format("%.2f", per_thread(row, n))
        end
      end
    end
    w("| %s |", table.concat(cols, " | "))
  end
  w("")
end

w("## Per-thread throughput relative to one thread")
w("")
w("The row of 1 thread gives messages per second (thousands); every other row")
w("gives the messages per second of one thread at that count divided by that")
w("of one thread alone (the median of the 1-thread figures of the shape and")
w("transport, which all do the same work): 1.00 is perfect scaling, 0.50")
w("means each thread does half the work it does alone.")
w("")
for _, ip in ipairs(interpreters) do
  for _, shape in ipairs(shapes) do table_for(ip[1], ip[2], shape) end
end

w("## Context switches per 1000 messages")
w("")
w("A thread that finds a lock of the C heap taken sleeps in the kernel (a")
w("futex wait); a thread that finds its queue empty yields. Both count here.")
w("")
do
  local head = {"interpreter, shape, transport"}
  local rule = {"---"}
  for _, v in ipairs(all_variants) do
    head[#head + 1] = string.format("%s, %d threads", v.label, perf_n)
    rule[#rule + 1] = "---:"
  end
  w("| %s |", table.concat(head, " | "))
  w("|%s|", table.concat(rule, "|"))
  for _, ip in ipairs(interpreters) do
    for _, shape in ipairs(shapes) do
      for _, transport in ipairs(transports) do
        local cols = {string.format("%s, %s, %s", ip[2], shape, transport)}
        for _, v in ipairs(all_variants) do
          local row = results[ip[1]][shape][transport][v.key]
          local r = row and row[perf_n]
          cols[#cols + 1] = r and string.format("%.1f", r.switches) or "–"
        end
        w("| %s |", table.concat(cols, " | "))
      end
    end
  end
end
w("")

-- The summary the prose of the next section leans on.
local function ratio_at(interp, shape, transport, key, n)
  return per_thread(results[interp][shape][transport][key], n)
end
local top = perf_n
w("## Where scaling stops, and why")
w("")
w("At %d threads, per-thread throughput relative to one thread:", top)
w("")
w("| interpreter, shape, transport | ring | own thread | ring ÷ own thread | ring, 1 arena | ring, mxfast 160 | ring, freed by maker |")
w("|---|---:|---:|---:|---:|---:|---:|")
for _, ip in ipairs(interpreters) do
  for _, shape in ipairs(shapes) do
    for _, transport in ipairs(transports) do
      local ring = ratio_at(ip[1], shape, transport, "ring", top)
      local own = ratio_at(ip[1], shape, transport, "self", top)
      local back = results[ip[1]][shape][transport].back
      w("| %s, %s, %s | %.2f | %.2f | %.2f | %.2f | %.2f | %s |", ip[2], shape, transport, ring, own, ring / own,
        ratio_at(ip[1], shape, transport, "ring1", top), ratio_at(ip[1], shape, transport, "fast", top), back and string.format("%.2f", per_thread(back, top)) or "–")
    end
  end
end
w("")
if perf.ring and perf.self then
  w("perf, LuaJIT, small record, chain, %d threads: share of all samples spent", perf_n)
  w("in (inclusive) ...")
  w("")
  w("| function | ring | own thread |")
  w("|---|---:|---:|")
  local names = {
    {"__lll_lock_wait_private", "waiting for a malloc arena's lock"},
    {"__lll_lock_wake_private", "waking a waiter of that lock"},
    {"_int_free", "glibc's free, past the thread cache"},
    {"_int_malloc", "glibc's malloc, past the thread cache"},
    {"__sched_yield", "yielding on an empty queue"},
  }
  for _, n in ipairs(names) do
    w("| `%s` (%s) | %.1f%% | %.1f%% |", n[1], n[2], perf.ring[n[1]] or 0, perf.self[n[1]] or 0)
  end
  w("")
end

-- The figures go between the markers of DIR/scaling.md; the text around
-- them is kept.
local begin_mark, end_mark = "<!-- figures of make bench-scaling: begin -->", "<!-- figures of make bench-scaling: end -->"
local path = opts.docs .. "/scaling.md"
local before, after = "", "\n"
local old = io.open(path, "rb")
if old then
  local text = old:read("*a")
  old:close()
  local b = text:find(begin_mark, 1, true)
  local e = text:find(end_mark, 1, true)
  if b and e then
    before = text:sub(1, b - 1)
    after = text:sub(e + #end_mark)
  end
end
local out = assert(io.open(path, "wb"))
out:write(before, begin_mark, "\n", table.concat(md, "\n"), "\n", end_mark, after)
out:close()
print("wrote " .. path)
