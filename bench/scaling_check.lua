-- Checks the arithmetic of the scaling report (bench/scaling_figures.lua)
-- on figures whose answers follow from how they are made, then writes the
-- report from made-up figures (reuse=1) and reads the shares back out of
-- its tables. Run by `make bench-smoke` with Tolvane on LUA_CPATH (the
-- report asks the worker for the message sizes); fails with the first
-- wrong figure.
--
--   lua5.1 bench/scaling_check.lua DIR
package.path = "bench/?.lua;" .. package.path
local F = require "scaling_figures"
local dir = assert(arg[1], "a scratch folder is needed")

local failures = 0
local function near(what, got, want)
  if got == nil or math.abs(got - want) > 1e-6 * math.max(1, math.abs(want)) then
    failures = failures + 1
    io.stderr:write(string.format("scaling_check: %s is %s, not %s\n", what, tostring(got), tostring(want)))
  end
end
local function truth(what, ok)
  if not ok then
    failures = failures + 1
    io.stderr:write("scaling_check: " .. what .. "\n")
  end
end

-- A thread at n threads spends `ns` per message: the ring's rate is n/ns.
local function rate(n, ns) return n * 1e9 / ns end

near("8 threads at 8 times one thread's rate", F.per_thread(8e6, 8, 1e6), 1)
near("8 threads at 4 times one thread's rate", F.per_thread(4e6, 8, 1e6), 0.5)
near("time added at 4 threads", F.added_ns(rate(4, 1500), 4, rate(1, 1000)), 500)

-- The share compares scaling, not speed: a chain forty times slower than
-- its floor that loses as much per thread has all of it.
local floor_one, chain_one = rate(1, 50), rate(1, 2000)
near("share of a chain that scales as its floor",
     F.floor_share({rate = 0.6 * 8 * chain_one, one = chain_one}, {rate = 0.6 * 8 * floor_one, one = floor_one}, 8), 1)
near("share of a chain that scales half as well",
     F.floor_share({rate = 0.3 * 8 * chain_one, one = chain_one}, {rate = 0.6 * 8 * floor_one, one = floor_one}, 8), 0.5)

-- One thread alone: 1000 ns a chain, 1020 the floor, 1002 an empty message.
-- At 8 threads the queue adds 100, the floor 300 (its queue included) and
-- the chain 500: 100 for the queue, 200 for the blocks, 200 for the rest.
local split = F.split_added(8, {rate = rate(8, 1500), one = rate(1, 1000)}, {rate = rate(8, 1320), one = rate(1, 1020)},
                            {rate = rate(8, 1102), one = rate(1, 1002)})
near("time added by the ring", split.total, 500)
near("time added by the queue", split.mailbox, 100)
near("time added by the blocks", split.blocks, 200)
near("time added by Tolvane and the interpreter", split.rest, 200)

near("median run of three", F.median_run({{rate = 3}, {rate = 1}, {rate = 2}}).rate, 2)
near("median of four", F.median({4, 1, 3, 2}), 2.5)

local line = "8\trecord\tchain\tring\t800000\t0.2\t4000000\t12\tlibjemalloc.so.2\n"
local r = F.parse_line(line, "libjemalloc.so.2")
near("rate of a line", r and r.rate, 4000000)
near("messages of a line", r and r.messages, 800000)
truth("a line whose malloc is glibc's passes for jemalloc's", F.parse_line(line:gsub("libjemalloc.so.2", "libc.so.6"),
                                                                          "libjemalloc.so.2") == nil)
truth("a line without the malloc's file passes", F.parse_line("8\trecord\tchain\tring\t800000\t0.2\t4000000\t12\n") == nil)

-- The whole report from figures made so that, at 2 threads, the glibc
-- chain ring keeps what its floor keeps (share 1) and the jemalloc one
-- half of it (share 0.5), under both interpreters and for both shapes.
local scaling = {ring = 0.5, self = 0.9, ring1 = 0.1, fast = 0.4, back = 0.5, ["ring@jemalloc"] = 0.4,
                 ["self@jemalloc"] = 0.95}
local floor_scaling = {ring = 0.5, ["ring@jemalloc"] = 0.8}
local variants = {
  chain = {"ring", "self", "ring1", "fast", "ring@jemalloc", "self@jemalloc"},
  flat = {"ring", "self", "ring1", "fast", "back", "ring@jemalloc", "self@jemalloc"},
  floor = {"ring", "ring@jemalloc"},
  mailbox = {"ring", "ring@jemalloc"},
}
os.execute("mkdir -p " .. dir .. "/docs")
local tsv = assert(io.open(dir .. "/scaling.tsv", "w"))
tsv:write("interpreter\tshape\ttransport\tvariant\tthreads\tmessages_per_s\tcontext_switches_per_1000\n")
for _, interp in ipairs({"lua51", "luajit"}) do
  for _, shape in ipairs({"record", "document"}) do
    for transport, keys in pairs(variants) do
      local one = (transport == "chain" or transport == "flat") and 500000 or 20000000
      local s = (transport == "floor" or transport == "mailbox") and floor_scaling or scaling
      for _, key in ipairs(keys) do
        tsv:write(string.format("%s\t%s\t%s\t%s\t1\t%.0f\t0.00\n", interp, shape, transport, key, one))
        tsv:write(string.format("%s\t%s\t%s\t%s\t2\t%.0f\t1.00\n", interp, shape, transport, key, 2 * one * s[key]))
      end
    end
  end
end
tsv:close()
local ok = os.execute(string.format("lua5.1 bench/scaling_report.lua reuse=1 out=%s docs=%s/docs >/dev/null", dir, dir))
truth("the report failed on made-up figures", ok == 0 or ok == true)

local md = io.open(dir .. "/docs/scaling.md")
local rows, share_column = 0, nil
for text in (md and md:read("*a") or ""):gmatch("[^\n]+") do
  local cells = {}
  for cell in text:gmatch("|%s*([^|]-)%s*%f[|]") do cells[#cells + 1] = cell end
  if cells[1] == "interpreter, shape" then
    for i, c in ipairs(cells) do if c == "chain ÷ floor" then share_column = i end end
  elseif share_column and cells[2] == "glibc" or share_column and cells[2] == "jemalloc" then
    rows = rows + 1
    near(cells[1] .. ", " .. cells[2] .. ": chain ÷ floor in the report", tonumber(cells[share_column]),
         cells[2] == "glibc" and 1 or 0.5)
  elseif share_column and cells[1] == nil then
    share_column = nil
  end
end
if md then md:close() end
near("rows of the summary at 2 threads", rows, 8)

if failures > 0 then os.exit(1) end
print("scaling_check: the shares, the split of the added time and the report's summary hold")
