# The chart of docs/scaling.png: per-thread throughput relative to one
# thread, against the thread count, for each interpreter and message shape.
# Usage: gnuplot -e "dir='OUTDIR'; out='docs/scaling.png'" bench/scaling.gp
set terminal pngcairo size 1800,1000 font "DejaVu Sans,10"
set output out
set datafile separator "\t"
set key outside right top vertical font ",9" samplen 3
set grid lc rgb "#cccccc"
set yrange [0:1.8]
set ytics 0.2
set xlabel "threads"
set ylabel "per-thread throughput ÷ one thread"
set logscale x 2
set arrow 1 from graph 0, first 1 to graph 1, first 1 nohead lw 1.5 lc rgb "black" front
# chain in blue, flat buffer in orange; ring solid, own thread dashed,
# ring with one arena dotted, ring with mxfast 160 in a lighter shade,
# flat buffers freed by their maker dash-dotted.
array colors[9] = ["#1f4e9c", "#1f4e9c", "#1f4e9c", "#7fb0f0", "#d95f02", "#d95f02", "#d95f02", "#f5a65b", "#d95f02"]
array dashes[9] = [1, 2, 3, 1, 1, 2, 3, 1, 4]
set multiplot layout 2,2 title "Messages handed between Lua states on separate threads" font ",13"
do for [interp in "lua51 luajit"] {
  do for [shape in "record document"] {
    file = sprintf("%s/scaling-%s-%s.dat", dir, interp, shape)
    set title sprintf("%s, %s", interp eq "lua51" ? "Lua 5.1" : "LuaJIT", shape eq "record" ? "small record" : "1 KB document")
    plot for [i=2:10] file using 1:i with linespoints title columnheader(i) \
         lw 2 pt 7 ps 0.8 lc rgb colors[i-1] dt dashes[i-1]
  }
}
unset multiplot
