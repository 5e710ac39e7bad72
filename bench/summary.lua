-- The README's bench block and the summary of a run, made from the result
-- files docs/bench-<interpreter>.md (or those of `make bench` in its build
-- folder), so that the summary and the tables it sums up are the same
-- numbers.
--   lua5.1 bench/summary.lua docs=DIR print           the summary, to stdout
--   lua5.1 bench/summary.lua docs=DIR readme=FILE     the block into FILE,
--                                                     between its markers
--   lua5.1 bench/summary.lua docs=DIR readme=FILE check
--                          fails when FILE's block is not the one DIR gives
--   lua5.1 bench/summary.lua docs=DIR section=TITLE   the sections whose
--                          heading starts with TITLE, to stdout
package.path = (arg[0]:match("^(.*)/[^/]*$") or ".") .. "/?.lua;" .. package.path
local U = require "bench_util"
local opt, flags = U.options(arg)
local docs = opt.docs or "docs"
local INTERPRETERS = { "lua5.1", "luajit" }
local BEGIN_MARK, END_MARK = "<!-- bench-tables:begin -->", "<!-- bench-tables:end -->"

local read = U.read_file

-- The lines of the first markdown table under a heading that starts with
-- `title`.
local function table_under(text, title)
  local start = text:find("\n## " .. title, 1, true)
  if not start then return nil end
  local rows = {}
  for line in (text:sub(start) .. "\n"):gmatch("([^\n]*)\n") do
    if line:match("^|") then
      rows[#rows + 1] = line
    elseif #rows > 0 then
      break
    end
  end
  return rows
end

-- A table's lines as cells: the header, then a row per line, each keyed by
-- its header's names and by its first cell.
local function cells_of(lines)
  if not lines then return nil end
  local function split(line)
    local t = {}
    for c in line:gsub("^|%s*", ""):gsub("%s*|%s*$", ""):gmatch("[^|]+") do t[#t + 1] = c:match("^%s*(.-)%s*$") end
    return t
  end
  local header = split(lines[1])
  local rows = {}
  for i = 3, #lines do
    local c = split(lines[i])
    local r = {}
    for j, h in ipairs(header) do r[h] = c[j] end
    rows[c[1]] = r
    rows[#rows + 1] = r
  end
  return { header = header, rows = rows }
end

local results = {}
for _, interp in ipairs(INTERPRETERS) do
  local text = read(docs .. "/bench-" .. interp .. ".md")
  if text then results[interp] = text end
end

local TOLVANE = { "block", "block+flat", "marshal" }
local PEERS = { "cjson", "mpack", "msgpack" }
local EVERY = { "block", "block+flat", "marshal", "cjson", "mpack", "msgpack", "string.buffer" }

local function number(cell)
  return cell and tonumber(cell:match("^%-?[%d.]+"))
end

-- Lowest and highest of a codec's column, over every workload but long
-- strings, as the result file prints them.
local function range(t, codec)
  local lo, hi, slo, shi
  for _, r in ipairs(t.rows) do
    local x = number(r[codec])
    if x and r.workload ~= "strings" then
      if not lo or x < lo then lo, slo = x, r[codec] end
      if not hi or x > hi then hi, shi = x, r[codec] end
    end
  end
  if not lo then return "–" end
  return slo .. "–" .. shi
end

local function summary()
  local out = {}
  local ops = {}
  for _, interp in ipairs(INTERPRETERS) do
    if results[interp] then
      for _, op in ipairs({ "Encode", "Decode" }) do
        ops[#ops + 1] = { interp = interp, op = op:lower(), t = cells_of(table_under(results[interp], op .. " (")) }
      end
    end
  end
  if not next(results) then error("no result file in " .. docs) end
  local head, rows = { "codec" }, {}
  for i, o in ipairs(ops) do head[i + 1] = o.interp .. " " .. o.op end
  for _, codec in ipairs(EVERY) do
    local cells, any = { codec }, false
    for i, o in ipairs(ops) do
      cells[i + 1] = o.t and range(o.t, codec) or "–"
      any = any or cells[i + 1] ~= "–"
    end
    if any then rows[#rows + 1] = "| " .. table.concat(cells, " | ") .. " |" end
  end
  if #rows > 0 then
    out[#out + 1] = "**In short**, from the tables below: each codec's time ÷ the floor's, lowest to highest over " ..
      "every workload but long strings (lower is better; the result files, docs/bench-*.md, also measure long strings " ..
      "against floors that copy their bytes):"
    out[#out + 1] = ""
    out[#out + 1] = "| " .. table.concat(head, " | ") .. " |"
    out[#out + 1] = "|---|" .. string.rep("---:|", #ops)
    for _, r in ipairs(rows) do out[#out + 1] = r end
    out[#out + 1] = ""
  end

  -- One small message, results dropped: what a server pays per message.
  local messages = {}
  for _, interp in ipairs(INTERPRETERS) do
    messages[interp] = results[interp] and cells_of(table_under(results[interp], "Small messages"))
  end
  if messages["lua5.1"] or messages.luajit then
    local mhead, list = { "codec" }, {}
    for _, interp in ipairs(INTERPRETERS) do
      if messages[interp] then
        for _, op in ipairs({ "encode", "decode" }) do
          list[#list + 1] = { t = messages[interp], column = op .. ", dropped" }
          mhead[#mhead + 1] = interp .. " " .. op
        end
      end
    end
    out[#out + 1] = "**One small message** (a record of five fields), one call each way, results dropped and the " ..
      "collector running: time per message, and in brackets ÷ lua-cjson's. The floor only walks the message and makes " ..
      "one string (encode), or builds the same table and interns the same strings (decode): the interpreter's own share."
    out[#out + 1] = ""
    out[#out + 1] = "| " .. table.concat(mhead, " | ") .. " |"
    out[#out + 1] = "|---|" .. string.rep("---:|", #list)
    for _, codec in ipairs({ "floor", "block", "block+flat", "marshal", "cjson", "mpack", "msgpack", "string.buffer" }) do
      local cells, any = { codec }, false
      for i, l in ipairs(list) do
        local r = l.t.rows[codec]
        cells[i + 1] = r and r[l.column] or "–"
        any = any or r ~= nil
      end
      if any then out[#out + 1] = "| " .. table.concat(cells, " | ") .. " |" end
    end
    out[#out + 1] = ""
  end

  -- By instructions: each Tolvane stream's worst ratio, all but strings.
  local cg = results["lua5.1"] and cells_of(table_under(results["lua5.1"], "Instruction counts"))
  if cg then
    local parts = {}
    for _, codec in ipairs(TOLVANE) do
      local worst = {}
      for _, r in ipairs(cg.rows) do
        local e, d = (r[codec] or ""):match("^([%d.]+) / ([%d.]+)$")
        if e and r.workload ~= "strings" then
          if not worst.e or tonumber(e) > tonumber(worst.e) then worst.e = e end
          if not worst.d or tonumber(d) > tonumber(worst.d) then worst.d = d end
        end
      end
      if worst.e then
        parts[#parts + 1] = string.format("%s encodes within %s of its floor and decodes within %s", codec, worst.e, worst.d)
      end
    end
    if #parts > 0 then
      out[#out + 1] = "Counted in instructions under lua5.1, which do not depend on the machine or its load (all but long strings): " ..
        table.concat(parts, "; ") .. ". The result files give both measures; the manual's Benchmarks section says why they differ."
      out[#out + 1] = ""
    end
  end

  -- Where a peer other than string.buffer is ahead of one of Tolvane's.
  local ahead = {}
  for _, o in ipairs(ops) do
    for _, r in ipairs(o.t and o.t.rows or {}) do
      for _, peer in ipairs(PEERS) do
        local p = number(r[peer])
        local behind = {}
        for _, codec in ipairs(TOLVANE) do
          local x = number(r[codec])
          if p and x and p < x then behind[#behind + 1] = codec .. " " .. r[codec] end
        end
        if #behind > 0 then
          ahead[#ahead + 1] = string.format("%s %s, %s: %s %s against %s", o.interp, o.op, r.workload, peer, r[peer],
            table.concat(behind, ", "))
        end
      end
    end
  end
  if #rows > 0 and #ahead == 0 then
    out[#out + 1] = "No peer but LuaJIT's `string.buffer` (which reads tables from inside the VM, below the floor) is " ..
      "faster than any of Tolvane's streams on any workload of these tables."
  elseif #rows > 0 then
    out[#out + 1] = "The peers are slower than each of Tolvane's streams on every workload of these tables, but for " ..
      "LuaJIT's `string.buffer` (which reads tables from inside the VM, below the floor) and these cells:"
    out[#out + 1] = ""
    for _, a in ipairs(ahead) do out[#out + 1] = "- " .. a end
  end
  return table.concat(out, "\n")
end

-- The README's block: the summary, then the encode and decode tables.
local function block()
  local parts = { summary(), "" }
  for _, interp in ipairs(INTERPRETERS) do
    if results[interp] then
      for _, op in ipairs({ "Encode", "Decode" }) do
        -- "Encode (" and not "Encode against ...": the plain tables only.
        local t = table_under(results[interp], op .. " (")
        if t then
          parts[#parts + 1] = string.format("**%s, %s** (time ÷ %s floor; lower is better):\n\n%s\n", interp,
            op:lower(), op == "Encode" and "visit" or "rebuild", table.concat(t, "\n"))
        end
      end
    end
  end
  return table.concat(parts, "\n")
end

if flags.print then
  print(summary())
elseif opt.section then
  local found = false
  for _, interp in ipairs(INTERPRETERS) do
    local text = results[interp]
    local start = text and text:find("\n## " .. opt.section, 1, true)
    if start then
      local stop = text:find("\n## ", start + 1, true)
      print("== " .. interp)
      print((text:sub(start + 1, stop or -1):gsub("%s+$", "")))
      print()
      found = true
    end
  end
  if not found then error("no section " .. opt.section .. " in " .. docs) end
elseif opt.readme then
  local readme = assert(read(opt.readme))
  local b = readme:find(BEGIN_MARK, 1, true)
  local e = readme:find(END_MARK, 1, true)
  assert(b and e and b < e, opt.readme .. " has no bench-tables markers")
  local want = "\n\n" .. block() .. "\n"
  local have = readme:sub(b + #BEGIN_MARK, e - 1)
  if flags.check then
    if have ~= want then
      io.stderr:write(opt.readme .. ": the bench block is not the one " .. docs .. "/bench-*.md give; " ..
        "lua5.1 bench/summary.lua docs=" .. docs .. " readme=" .. opt.readme .. " writes it, as make bench-docs does\n")
      os.exit(1)
    end
    print(opt.readme .. ": the bench block matches " .. docs .. "/bench-*.md")
  else
    local f = assert(io.open(opt.readme, "wb"))
    f:write(readme:sub(1, b + #BEGIN_MARK - 1) .. want .. readme:sub(e))
    f:close()
  end
else
  error("usage: summary.lua docs=DIR (print | readme=FILE [check] | section=TITLE)")
end
