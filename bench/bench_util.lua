-- What the bench's programs share, the runner and every report (report.lua,
-- summary.lua, scaling_report.lua): their key=value arguments, files read
-- and written whole, TSV rows, medians and markdown table lines.
--   package.path = (arg[0]:match("^(.*)/[^/]*$") or ".") .. "/?.lua;" .. package.path
--   local U = require "bench_util"
local U = {}

-- The arguments key=value as a table, and the bare words as flags.
function U.options(args)
  local opt, flags = {}, {}
  for _, a in ipairs(args) do
    local k, v = a:match("^([%w_]+)=(.*)$")
    if k then opt[k] = v else flags[a] = true end
  end
  return opt, flags
end

-- The whole of a file, or nil when it cannot be read.
function U.read_file(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local text = f:read("*a")
  f:close()
  return text
end

function U.write_file(path, text)
  local f = assert(io.open(path, "wb"))
  f:write(text)
  f:close()
end

-- A TSV file with a header line as rows keyed by the header's names, numbers
-- as numbers; nil when the file is not there.
function U.read_tsv(path)
  local text = U.read_file(path)
  if not text then return nil end
  local header, rows = nil, {}
  for line in text:gmatch("([^\n]*)\n") do
    local cells = {}
    for c in (line .. "\t"):gmatch("([^\t]*)\t") do cells[#cells + 1] = c end
    if not header then
      header = cells
    else
      local r = {}
      for i, h in ipairs(header) do r[h] = tonumber(cells[i]) or cells[i] end
      rows[#rows + 1] = r
    end
  end
  return rows
end

function U.median(list)
  local t = {}
  for i, v in ipairs(list) do t[i] = v end
  table.sort(t)
  local n = #t
  if n == 0 then return nil end
  if n % 2 == 1 then return t[(n + 1) / 2] end
  return (t[n / 2] + t[n / 2 + 1]) / 2
end

-- A number with `digits` decimals (2 by default); a dash for none.
function U.fmt(x, digits)
  if x == nil then return "–" end
  return string.format("%." .. (digits or 2) .. "f", x)
end

-- A markdown table's row of cells, and its rule: aligns holds "left" or
-- "right" per column (right by default).
function U.md_row(cells) return "| " .. table.concat(cells, " | ") .. " |" end

function U.md_rule(aligns)
  local t = {}
  for i, a in ipairs(aligns) do t[i] = a == "left" and "---" or "---:" end
  return "|" .. table.concat(t, "|") .. "|"
end

return U
