-- Runs the scaling benchmark (bench/scaling/) over thread counts, shapes,
-- transports, placements and allocators, then writes DIR/scaling.md (given
-- as docs=DIR) and the data of its chart. Run by `make bench-scaling`, which
-- gives it a copy of docs/scaling.md in its build folder; needs Tolvane on
-- LUA_CPATH (for the message sizes) and the benchmark's build folder.
--
--   lua5.1 bench/scaling_report.lua bin=DIR out=DIR docs=DIR [threads="1 2 4 8"]
--          [repeats=7] [record=N] [document=N] [allocators="PACKAGE ..."] [reuse=1]
--
-- allocators= names the Debian packages of the allocators to preload beside
-- glibc's (libjemalloc2, libmimalloc2.0, libtcmalloc-minimal4); one that is
-- not installed is left out. reuse=1 writes the report again from the
-- figures of the last run in out=DIR, without running anything.
package.path = (arg[0]:match("^(.*)/[^/]*$") or ".") .. "/?.lua;" .. package.path
local F = require "scaling_figures"
local U = require "bench_util"

local opts = U.options(arg)
local defaults = {repeats = "7", record = "100000", document = "10000",
                  allocators = "libjemalloc2 libmimalloc2.0 libtcmalloc-minimal4"}
for k, v in pairs(defaults) do
  if opts[k] == nil then opts[k] = v end
end
assert(opts.out and opts.docs and (opts.bin or opts.reuse), "bin= (or reuse=1), out= and docs= are needed")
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
local started = os.time()

-- The allocators a host can link or preload, each from its Debian package;
-- `file` is what the benchmark reports as the home of malloc.
local known_allocators = {
  {name = "jemalloc", package = "libjemalloc2", file = "libjemalloc.so.2"},
  {name = "mimalloc", package = "libmimalloc2.0", file = "libmimalloc.so.2"},
  {name = "tcmalloc", package = "libtcmalloc-minimal4", file = "libtcmalloc_minimal.so.4"},
}
local glibc = {name = "glibc", file = "libc.so.6", env = ""}
local allocators = {glibc}
local left_out = {}
local function add_allocator(a, path)
  allocators[#allocators + 1] = {name = a.name, package = a.package, file = a.file,
                                 env = path and ("LD_PRELOAD=" .. path .. " ") or ""}
end
if not opts.reuse then
  for package in opts.allocators:gmatch("%S+") do
    local a
    for _, k in ipairs(known_allocators) do if k.package == package then a = k end end
    assert(a, "no allocator is known by the package " .. package)
    local path = shell("dpkg -L " .. package .. " 2>/dev/null"):match("\n?(/[^\n]*/" .. a.file:gsub("%.", "%%.") .. ")\n")
    if path then
      add_allocator(a, path)
    else
      left_out[#left_out + 1] = a.name
      io.stderr:write(string.format("%s left out: %s is not installed\n", a.name, package))
    end
  end
end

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
local transports = {"chain", "flat", "floor", "mailbox"}
local function key_of(kind, allocator)
  return allocator.name == "glibc" and kind or kind .. "@" .. allocator.name
end

-- Placement and the C heap, with glibc's malloc: messages around the ring of
-- threads, the same work with each thread taking its own messages, the ring
-- again with glibc's malloc held to one arena, the ring with 144-byte chunks
-- (a block) made fastbin chunks, and (flat buffers) the ring with every
-- buffer handed back to its maker to free. With each other allocator: the
-- ring and the own thread. The floor and the empty messages go around the
-- ring only, with every allocator.
local glibc_variants = {
  {key = "ring", placement = "ring", env = "", label = "ring"},
  {key = "self", placement = "self", env = "", label = "own thread"},
  {key = "ring1", placement = "ring", env = "MALLOC_ARENA_MAX=1 ", label = "ring, 1 arena"},
  {key = "fast", placement = "ring", env = "GLIBC_TUNABLES=glibc.malloc.mxfast=160 ", label = "ring, mxfast 160"},
  {key = "back", placement = "back", env = "", label = "ring, freed by maker", only = "flat"},
}
local function variants_for(transport)
  local list = {}
  if transport == "chain" or transport == "flat" then
    for _, v in ipairs(glibc_variants) do
      if not v.only or v.only == transport then
        list[#list + 1] = {key = v.key, placement = v.placement, env = v.env, label = v.label, allocator = glibc}
      end
    end
    for _, a in ipairs(allocators) do
      if a ~= glibc then
        list[#list + 1] = {key = key_of("ring", a), placement = "ring", env = "", label = "ring, " .. a.name, allocator = a}
        list[#list + 1] = {key = key_of("self", a), placement = "self", env = "", label = "own thread, " .. a.name,
                           allocator = a}
      end
    end
  else
    for _, a in ipairs(allocators) do
      list[#list + 1] = {key = key_of("ring", a), placement = "ring", env = "", label = "ring, " .. a.name, allocator = a}
    end
  end
  return list
end

local function run_once(interp, n, shape, transport, variant, pace)
  local line = shell(string.format("%s%s%s/tolvane_scaling_%s %s %d %s %s %s %s %s", variant.allocator.env, variant.env,
                                   opts.bin, interp, worker, n, shape, transport, variant.placement, opts[shape],
                                   pace or ""))
  return assert(F.parse_line(line, variant.allocator.file))
end

local results = {}  -- results[interp][shape][transport][key][n] = {rate, switches}
for _, ip in ipairs(interpreters) do
  results[ip[1]] = {}
  for _, shape in ipairs(shapes) do
    results[ip[1]][shape] = {}
    for _, transport in ipairs(transports) do results[ip[1]][shape][transport] = {} end
  end
end

local tsv_path = opts.out .. "/scaling.tsv"
local pace = {}  -- pace[interp][shape][allocator]: ns per message, for the floor and the mailbox
local perf_path = opts.out .. "/scaling-perf.tsv"
if opts.reuse then
  -- The tables and the chart again from the figures of the last run.
  local tsv = assert(io.open(tsv_path))
  tsv:read("*l")
  local seen = {glibc = true}
  for line in tsv:lines() do
    local interp, shape, transport, key, n, rate, switches =
      line:match("^(%S+)\t(%S+)\t(%S+)\t(%S+)\t(%d+)\t(%S+)\t(%S+)$")
    local row = results[interp][shape][transport]
    row[key] = row[key] or {}
    row[key][tonumber(n)] = {rate = tonumber(rate), switches = tonumber(switches)}
    local name = key:match("@(.+)$")
    if name and not seen[name] then
      seen[name] = true
      for _, k in ipairs(known_allocators) do if k.name == name then add_allocator(k, nil) end end
    end
  end
  tsv:close()
  threads = {}
  for n in pairs(results.lua51.record.chain.ring) do threads[#threads + 1] = n end
  table.sort(threads)
else
  -- The floor and the empty messages hand over at the pace of a ring of
  -- chains: their maker spins, per message, what one thread alone takes for
  -- a chain of it with the same allocator.
  for _, ip in ipairs(interpreters) do
    pace[ip[1]] = {}
    for _, shape in ipairs(shapes) do
      pace[ip[1]][shape] = {}
      for _, a in ipairs(allocators) do
        local runs = {}
        local v = {placement = "ring", env = "", allocator = a}
        for i = 1, 3 do runs[i] = run_once(ip[1], 1, shape, "chain", v) end
        pace[ip[1]][shape][a.name] = math.floor(1e9 / F.median_run(runs).rate + 0.5)
      end
    end
  end
  -- Interleaved rounds: every setting once per round, so that the load of
  -- other work falls on all of them alike; each figure is the median of its
  -- rounds.
  local runs = {}
  for round = 1, repeats do
    for _, ip in ipairs(interpreters) do
      for _, shape in ipairs(shapes) do
        for _, transport in ipairs(transports) do
          for _, v in ipairs(variants_for(transport)) do
            local p = (transport == "floor" or transport == "mailbox") and pace[ip[1]][shape][v.allocator.name] or nil
            for _, n in ipairs(threads) do
              local id = table.concat({ip[1], shape, transport, v.key, n}, " ")
              runs[id] = runs[id] or {}
              table.insert(runs[id], run_once(ip[1], n, shape, transport, v, p))
            end
          end
        end
      end
    end
    io.stderr:write(string.format("round %d of %d done, %d s\n", round, repeats, os.time() - started))
  end
  local tsv = assert(io.open(tsv_path, "w"))
  tsv:write("interpreter\tshape\ttransport\tvariant\tthreads\tmessages_per_s\tcontext_switches_per_1000\n")
  for _, ip in ipairs(interpreters) do
    for _, shape in ipairs(shapes) do
      for _, transport in ipairs(transports) do
        for _, v in ipairs(variants_for(transport)) do
          local row = {}
          results[ip[1]][shape][transport][v.key] = row
          for _, n in ipairs(threads) do
            local r = F.median_run(runs[table.concat({ip[1], shape, transport, v.key, n}, " ")])
            row[n] = {rate = r.rate, switches = 1000 * r.switches / r.messages}
            tsv:write(string.format("%s\t%s\t%s\t%s\t%d\t%.0f\t%.2f\n", ip[1], shape, transport, v.key, n,
                                    row[n].rate, row[n].switches))
          end
        end
      end
    end
  end
  tsv:close()
end

-- One thread alone does the same work in every variant of a transport and
-- an allocator (the ring of one thread is its own thread), so the baseline
-- of a shape, transport and allocator is the median of all their one-thread
-- figures: a single lucky or unlucky run does not skew every ratio of its
-- column.
local baseline = {}
for _, ip in ipairs(interpreters) do
  for _, shape in ipairs(shapes) do
    for _, transport in ipairs(transports) do
      for _, a in ipairs(allocators) do
        local ones, rows = {}, {}
        for _, v in ipairs(variants_for(transport)) do
          local row = results[ip[1]][shape][transport][v.key]
          if v.allocator == a and row then
            ones[#ones + 1] = row[1].rate
            rows[#rows + 1] = row
          end
        end
        local b = F.median(ones)
        for _, row in ipairs(rows) do baseline[row] = b end
      end
    end
  end
end

local function row_of(interp, shape, transport, key) return results[interp][shape][transport][key] end
local function per_thread(row, n) return F.per_thread(row[n].rate, n, baseline[row]) end
local function figure(row, n) return {rate = row[n].rate, one = baseline[row]} end

-- The chart's data: one file per interpreter and shape; the chain's own
-- thread (glibc), then the chain ring and its floor for each allocator.
for _, ip in ipairs(interpreters) do
  for _, shape in ipairs(shapes) do
    local f = assert(io.open(string.format("%s/scaling-%s-%s.dat", opts.out, ip[1], shape), "w"))
    local head = {"threads", '"chain, own thread, glibc"'}
    for _, a in ipairs(allocators) do
      head[#head + 1] = '"chain, ring, ' .. a.name .. '"'
      head[#head + 1] = '"floor, ring, ' .. a.name .. '"'
    end
    f:write(table.concat(head, "\t"), "\n")
    for _, n in ipairs(threads) do
      local cols = {tostring(n), string.format("%.3f", per_thread(row_of(ip[1], shape, "chain", "self"), n))}
      for _, a in ipairs(allocators) do
        cols[#cols + 1] = string.format("%.3f", per_thread(row_of(ip[1], shape, "chain", key_of("ring", a)), n))
        cols[#cols + 1] = string.format("%.3f", per_thread(row_of(ip[1], shape, "floor", key_of("ring", a)), n))
      end
      f:write(table.concat(cols, "\t"), "\n")
    end
    f:close()
  end
end

-- The summary tables and perf look at the largest count up to 8: at nproc
-- the benchmark shares the CPUs with whatever else runs.
local perf_n = 1
for _, n in ipairs(threads) do if n <= 8 then perf_n = n end end

-- Where the time goes at that count, from perf's inclusive shares, when
-- perf can record here: the chain ring, its own thread and its floor, with
-- glibc's malloc.
local perf_runs = {{"ring", "chain"}, {"self", "chain"}, {"ring", "floor"}}
local function perf_shares(placement, transport)
  if shell("command -v perf"):match("perf") == nil then return nil end
  local data = string.format("%s/perf-%s-%s.data", opts.out, transport, placement)
  local pace = transport == "floor" and pace.luajit.record.glibc or ""
  local ok = os.execute(string.format("perf record -q -g -o %s %s/tolvane_scaling_luajit %s %d record %s %s %s %s >/dev/null 2>&1",
                                      data, opts.bin, worker, perf_n, transport, placement, opts.record, pace))
  if ok ~= 0 and ok ~= true then return nil end
  local report = shell(string.format("perf report -i %s --children --stdio --sort symbol -g none 2>/dev/null", data))
  local shares = {}
  for children, sym in report:gmatch("\n%s+([%d%.]+)%%%s+[%d%.]+%%%s+%[.%]%s+([%w_@%.]+)") do
    shares[sym] = (shares[sym] or 0) + tonumber(children)
  end
  return shares
end
local perf = {}
if opts.reuse then
  local f = io.open(perf_path)
  if f then
    for line in f:lines() do
      local run, sym, share = line:match("^(%S+)\t(%S+)\t(%S+)$")
      perf[run] = perf[run] or {}
      perf[run][sym] = tonumber(share)
    end
    f:close()
  end
else
  local f = assert(io.open(perf_path, "w"))
  for _, r in ipairs(perf_runs) do
    local id = r[2] .. "-" .. r[1]
    perf[id] = perf_shares(r[1], r[2])
    for sym, share in pairs(perf[id] or {}) do f:write(string.format("%s\t%s\t%.2f\n", id, sym, share)) end
  end
  f:close()
end

-- docs/scaling.md
local md = {}
local function w(...) md[#md + 1] = string.format(...) end
local function sizes()
  local W = dofile(worker)
  return W.size("record"), W.size("document"), W.blocks("record"), W.blocks("document")
end
local record_bytes, document_bytes, record_blocks, document_blocks = sizes()
local libc = shell("getconf GNU_LIBC_VERSION"):gsub("%s+$", "")
local cpu = shell("grep -m1 'model name' /proc/cpuinfo"):gsub("^.-:%s*", ""):gsub("%s+$", "")
local per_core = tonumber(shell("lscpu 2>/dev/null"):match("Thread%(s%) per core:%s*(%d+)")) or 1
local names = {}
for _, a in ipairs(allocators) do names[#names + 1] = a.name end

w("# Scaling across threads")
w("")
w("How many messages per second Lua states on separate threads hand to each")
w("other through Tolvane, at 1 to %d threads (`nproc` here), with glibc's malloc and", nproc)
w("with the allocators a host can preload, against a floor that hands the same")
w("blocks without Lua. Made by `make bench-scaling`")
w("(bench/scaling/scaling.cpp, bench/scaling_worker.lua, bench/scaling_report.lua,")
w("bench/scaling_figures.lua); the figures are one run on a machine shared with")
w("other work, so read the ratios, not the absolute rates.")
w("")
w("- Machine: %s, %d logical CPUs (%d %s per core), %s; load average %s before the run, %s after",
  cpu, nproc, per_core, per_core == 1 and "thread" or "threads", libc, load_before, loadavg())
w("  (the load of other work: at %d threads the benchmark shares the CPUs).", nproc)
w("- Each of T threads owns a `lua_State` with the module. A message is made in")
w("  one state and taken apart in the next thread's state around a ring, passed")
w("  through a single-producer single-consumer queue of pointers (no lock; a")
w("  message moves one cache line of it between the cores):")
w("  - **chain**: `pack` in the maker; `unpack` in the taker, which frees the")
w("    blocks the maker allocated;")
w("  - **flat**: `pack` and `serialize` in the maker, which frees the chain;")
w("    `deserialize` in the taker, which then frees the flat buffer with `free`;")
w("  - **floor**: the same ring without Lua: the maker mallocs the blocks a")
w("    chain of the message has (%d for the record, %d for the document), 136", record_blocks, document_blocks)
w("    bytes each as a chain's, and copies the chain's bytes into them; the taker")
w("    reads every byte and frees each block. Its maker first spins, touching")
w("    no memory, for the time one thread alone takes to make and take a chain")
w("    of the message with the same allocator, so that the floor hands over at")
w("    the ring's pace;")
w("  - **mailbox**: messages that hold nothing, at the same pace: the queue alone.")
w("- **own thread**: every thread takes its own messages apart: the same work")
w("  and the same code, with no memory crossing threads.")
w("- Allocators: %s, each but glibc's preloaded with `LD_PRELOAD` from its", table.concat(names, ", "))
w("  Debian package (every run checks where its `malloc` came from). Under Lua 5.1")
w("  the allocator serves the Lua heap too; under LuaJIT only the C heap.")
if #left_out > 0 then
  w("  Left out of this run, not installed: %s.", table.concat(left_out, ", "))
end
w("- **ring, 1 arena**: the ring with `MALLOC_ARENA_MAX=1` (glibc).")
w("- **ring, mxfast 160**: the ring with `GLIBC_TUNABLES=glibc.malloc.mxfast=160`,")
w("  which makes chunks up to 160 bytes, a chain's 144-byte blocks among them,")
w("  fastbin chunks (the default stops at 128).")
w("- **ring, freed by maker** (flat buffers): the taker hands each buffer back")
w("  to the thread that made it, which frees it: messages cross threads, frees")
w("  do not.")
w("- Shapes: a small record (%d stream bytes: six fields) and a JSON-like", record_bytes)
w("  document (%d stream bytes: fifteen objects of five fields each, one a list).", document_bytes)
w("- Each figure is the median of %d interleaved rounds of %s records or %s documents per", repeats, opts.record,
  opts.document)
w("  thread.")
w("")
w("![Per-thread throughput relative to one thread](scaling.png)")
w("")

local function rate_cell(rate) return string.format("%.0fk/s", rate / 1000) end

local function glibc_table(interp, label, shape)
  w("### %s, %s", label, shape == "record" and "small record" or "1 KB document")
  w("")
  local head, rule, cols_of = {"threads"}, {"---:"}, {}
  for _, transport in ipairs({"chain", "flat"}) do
    for _, v in ipairs(variants_for(transport)) do
      if v.allocator == glibc then
        head[#head + 1] = transport .. ", " .. v.label
        rule[#rule + 1] = "---:"
        cols_of[#cols_of + 1] = row_of(interp, shape, transport, v.key)
      end
    end
  end
  w("%s", U.md_row(head))
  w("|%s|", table.concat(rule, "|"))
  for _, n in ipairs(threads) do
    local cols = {tostring(n)}
    for _, row in ipairs(cols_of) do
      cols[#cols + 1] = n == 1 and rate_cell(row[1].rate) or string.format("%.2f", per_thread(row, n))
    end
    w("| %s |", table.concat(cols, " | "))
  end
  w("")
end

w("## Per-thread throughput relative to one thread, glibc's malloc")
w("")
w("The row of 1 thread gives messages per second (thousands); every other row")
w("gives the messages per second of one thread at that count divided by that")
w("of one thread alone (the median of the 1-thread figures of the shape and")
w("transport, which all do the same work): 1.00 is perfect scaling, 0.50")
w("means each thread does half the work it does alone.")
w("")
for _, ip in ipairs(interpreters) do
  for _, shape in ipairs(shapes) do glibc_table(ip[1], ip[2], shape) end
end

w("## Allocators and the floor")
w("")
w("Per-thread throughput relative to one thread alone with the same")
w("allocator, as above (the row of 1 thread: messages per second). *chain ÷")
w("floor* is the chain ring's figure divided by its floor's: 1.00 when")
w("Tolvane and the interpreter lose nothing across threads beyond what")
w("handing the same blocks at the same pace loses.")
w("")
local function allocator_table(interp, label, shape)
  w("### %s, %s", label, shape == "record" and "small record" or "1 KB document")
  w("")
  w("| allocator | threads | chain, ring | chain, own thread | flat, ring | flat, own thread | mailbox | floor | chain ÷ floor |")
  w("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
  for _, a in ipairs(allocators) do
    local rows = {row_of(interp, shape, "chain", key_of("ring", a)), row_of(interp, shape, "chain", key_of("self", a)),
                  row_of(interp, shape, "flat", key_of("ring", a)), row_of(interp, shape, "flat", key_of("self", a)),
                  row_of(interp, shape, "mailbox", key_of("ring", a)), row_of(interp, shape, "floor", key_of("ring", a))}
    for _, n in ipairs(threads) do
      local cols = {a.name, tostring(n)}
      for _, row in ipairs(rows) do
        cols[#cols + 1] = n == 1 and rate_cell(row[1].rate) or string.format("%.2f", per_thread(row, n))
      end
      cols[#cols + 1] = n == 1 and "–" or string.format("%.2f", F.floor_share(figure(rows[1], n), figure(rows[6], n), n))
      w("| %s |", table.concat(cols, " | "))
    end
  end
  w("")
end
for _, ip in ipairs(interpreters) do
  for _, shape in ipairs(shapes) do allocator_table(ip[1], ip[2], shape) end
end

local top = perf_n
w("## At %d threads: the chain ring against its floor", top)
w("")
w("Messages per second of the whole ring, per-thread throughput relative to")
w("one thread alone with the same allocator, and what each message costs a")
w("thread beyond its cost on one thread alone (ns), split into the queue's")
w("(the mailbox's figure), the blocks' (the floor's beyond the queue's: the")
w("heap across threads and the blocks' cache lines) and the rest (Tolvane's")
w("and the interpreter's).")
w("")
w("| interpreter, shape | allocator | chain ring, all threads | chain ring | own thread | floor | chain ÷ floor | added ns | queue | blocks | rest |")
w("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for _, ip in ipairs(interpreters) do
  for _, shape in ipairs(shapes) do
    for _, a in ipairs(allocators) do
      local chain = row_of(ip[1], shape, "chain", key_of("ring", a))
      local own = row_of(ip[1], shape, "chain", key_of("self", a))
      local floor = row_of(ip[1], shape, "floor", key_of("ring", a))
      local box = row_of(ip[1], shape, "mailbox", key_of("ring", a))
      local split = F.split_added(top, figure(chain, top), figure(floor, top), figure(box, top))
      w("| %s, %s | %s | %s | %.2f | %.2f | %.2f | %.2f | %.0f | %.0f | %.0f | %.0f |", ip[2], shape, a.name,
        rate_cell(chain[top].rate), per_thread(chain, top), per_thread(own, top), per_thread(floor, top),
        F.floor_share(figure(chain, top), figure(floor, top), top), split.total, split.mailbox, split.blocks,
        split.rest)
    end
  end
end
w("")

w("## Context switches per 1000 messages")
w("")
w("A thread that finds a lock of the C heap taken sleeps in the kernel (a")
w("futex wait); a thread that finds its queue empty yields. Both count here.")
w("")
do
  local columns = {}
  for _, v in ipairs(glibc_variants) do columns[#columns + 1] = {v.label, v.key} end
  for _, a in ipairs(allocators) do
    if a ~= glibc then columns[#columns + 1] = {"ring, " .. a.name, key_of("ring", a)} end
  end
  local head, rule = {"interpreter, shape, transport"}, {"---"}
  for _, c in ipairs(columns) do
    head[#head + 1] = string.format("%s, %d threads", c[1], perf_n)
    rule[#rule + 1] = "---:"
  end
  w("%s", U.md_row(head))
  w("|%s|", table.concat(rule, "|"))
  for _, ip in ipairs(interpreters) do
    for _, shape in ipairs(shapes) do
      for _, transport in ipairs({"chain", "flat", "floor"}) do
        local cols = {string.format("%s, %s, %s", ip[2], shape, transport)}
        for _, c in ipairs(columns) do
          local row = results[ip[1]][shape][transport][c[2]]
          local r = row and row[perf_n]
          cols[#cols + 1] = r and string.format("%.1f", r.switches) or "–"
        end
        w("| %s |", table.concat(cols, " | "))
      end
    end
  end
end
w("")

w("## Where scaling stops, and why")
w("")
w("At %d threads, glibc's malloc, per-thread throughput relative to one thread:", top)
w("")
w("| interpreter, shape, transport | ring | own thread | ring ÷ own thread | ring, 1 arena | ring, mxfast 160 | ring, freed by maker |")
w("|---|---:|---:|---:|---:|---:|---:|")
for _, ip in ipairs(interpreters) do
  for _, shape in ipairs(shapes) do
    for _, transport in ipairs({"chain", "flat"}) do
      local function at(key) return per_thread(row_of(ip[1], shape, transport, key), top) end
      local back = row_of(ip[1], shape, transport, "back")
      w("| %s, %s, %s | %.2f | %.2f | %.2f | %.2f | %.2f | %s |", ip[2], shape, transport, at("ring"), at("self"),
        at("ring") / at("self"), at("ring1"), at("fast"), back and string.format("%.2f", per_thread(back, top)) or "–")
    end
  end
end
w("")
if perf["chain-ring"] and perf["chain-self"] and perf["floor-ring"] then
  w("perf, LuaJIT, small record, glibc's malloc, %d threads: share of all samples", perf_n)
  w("spent in (inclusive) ...")
  w("")
  w("| function | chain, ring | chain, own thread | floor, ring |")
  w("|---|---:|---:|---:|")
  local functions = {
    {"__lll_lock_wait_private", "waiting for a malloc arena's lock"},
    {"__lll_lock_wake_private", "waking a waiter of that lock"},
    {"_int_free", "glibc's free, past the thread cache"},
    {"_int_malloc", "glibc's malloc, past the thread cache"},
    {"__sched_yield", "yielding on an empty queue"},
  }
  for _, f in ipairs(functions) do
    w("| `%s` (%s) | %.1f%% | %.1f%% | %.1f%% |", f[1], f[2], perf["chain-ring"][f[1]] or 0,
      perf["chain-self"][f[1]] or 0, perf["floor-ring"][f[1]] or 0)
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
print("wrote " .. path .. (opts.reuse and "" or string.format(" (%d s)", os.time() - started)))
