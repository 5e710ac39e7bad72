-- Copies the encode and decode tables of docs/bench-<interpreter>.md into
-- README.md, between its bench-tables markers, so that the README shows the
-- figures of the last `make bench`.
local readme_path = arg[1] or "README.md"
local docs = arg[2] or "docs"

local function read(path)
  local f = assert(io.open(path, "rb"))
  local text = f:read("*a")
  f:close()
  return text
end

-- The first markdown table under a heading that starts with `title`.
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
  return table.concat(rows, "\n")
end

local parts = {}
for _, interp in ipairs({"lua5.1", "luajit"}) do
  local text = read(docs .. "/bench-" .. interp .. ".md")
  for _, op in ipairs({"Encode", "Decode"}) do
    -- "Encode (" and not "Encode against ...": the plain tables only.
    local t = table_under(text, op .. " (")
    if t then
      parts[#parts + 1] = string.format("**%s, %s** (time ÷ %s floor; lower is better):\n\n%s\n", interp,
        op:lower(), op == "Encode" and "visit" or "rebuild", t)
    end
  end
end

local readme = read(readme_path)
local begin_mark, end_mark = "<!-- bench-tables:begin -->", "<!-- bench-tables:end -->"
local b = readme:find(begin_mark, 1, true)
local e = readme:find(end_mark, 1, true)
assert(b and e and b < e, "README.md has no bench-tables markers")
local updated = readme:sub(1, b + #begin_mark) .. "\n" .. table.concat(parts, "\n") .. "\n" .. readme:sub(e)
local f = assert(io.open(readme_path, "wb"))
f:write(updated)
f:close()
