-- The arithmetic of the scaling report (bench/scaling_report.lua), apart
-- from its runs and its tables, so that bench/scaling_check.lua can hold it
-- to what it means. Rates are messages per second of the whole run; `one`
-- is the rate of one thread alone doing the same work.
local F = {}

F.median = require("bench_util").median

-- The run of the median rate among several runs of one setting.
function F.median_run(runs)
  local sorted = {}
  for i, r in ipairs(runs) do sorted[i] = r end
  table.sort(sorted, function(a, b) return a.rate < b.rate end)
  return sorted[math.floor((#sorted + 1) / 2)]
end

-- One line of bench/scaling/scaling.cpp. A line whose malloc comes from
-- another file than `malloc_file` is refused: ld.so only warns when a
-- preload fails, and the column would measure the C library instead.
function F.parse_line(line, malloc_file)
  local fields = {}
  for f in line:gmatch("[^\t\n]+") do fields[#fields + 1] = f end
  if #fields ~= 9 then return nil, "benchmark failed: " .. line end
  if malloc_file and fields[9] ~= malloc_file then
    return nil, string.format("malloc came from %s, not %s: the preload did not take", fields[9], malloc_file)
  end
  return {threads = tonumber(fields[1]), messages = tonumber(fields[5]), rate = tonumber(fields[7]),
          switches = tonumber(fields[8]), malloc = fields[9]}
end

-- Per-thread throughput relative to one thread alone: 1 is perfect scaling,
-- 0.5 means each of n threads does half the work it does alone.
function F.per_thread(rate, n, one) return rate / n / one end

-- What each message costs a thread at n threads beyond what it costs one
-- thread alone, in nanoseconds.
function F.added_ns(rate, n, one) return 1e9 * (n / rate - 1 / one) end

-- The chain ring as a share of its floor: its per-thread throughput over
-- the floor's, each against its own one thread. The floor hands the same
-- blocks at the same pace, so 1 means that Tolvane and the interpreter
-- lose nothing across threads beyond what the handover itself loses.
function F.floor_share(chain, floor, n)
  return F.per_thread(chain.rate, n, chain.one) / F.per_thread(floor.rate, n, floor.one)
end

-- The time the ring adds per message (chain, floor and mailbox: {rate, one}
-- at n threads), split into the queue's (the mailbox's empty messages), the
-- blocks' (the floor's beyond the queue: the heap across threads and the
-- blocks' cache lines) and the rest, Tolvane's and the interpreter's.
function F.split_added(n, chain, floor, mailbox)
  local total = F.added_ns(chain.rate, n, chain.one)
  local queue = F.added_ns(mailbox.rate, n, mailbox.one)
  local blocks = F.added_ns(floor.rate, n, floor.one) - queue
  return {total = total, mailbox = queue, blocks = blocks, rest = total - queue - blocks}
end

return F
