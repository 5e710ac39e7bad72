# The chart of docs/scaling.png: per-thread throughput relative to one
# thread, against the thread count, for each interpreter and message shape.
# Usage: gnuplot -e "dir='OUTDIR'; out='docs/scaling.png'" bench/scaling.gp
set terminal pngcairo size 1800,1000 font "DejaVu Sans,10"
set output out
set datafile separator "\t"
set key outside right top vertical font ",9" samplen 3
set grid lc rgb "#cccccc"
set yrange [0:1.2]
set ytics 0.2
set xlabel "threads"
set ylabel "per-thread throughput ÷ one thread"
set logscale x 2
set arrow 1 from graph 0, first 1 to graph 1, first 1 nohead lw 1.5 lc rgb "black" front
# Column 2 is the chain's own thread (black, dotted); then a pair per
# allocator in the order glibc, jemalloc, mimalloc, tcmalloc: the chain ring
# (solid) and its floor (dashed), in the allocator's colour.
array colors[4] = ["#1f4e9c", "#d95f02", "#1b9e77", "#7570b3"]
set multiplot layout 2,2 title "Chains handed between Lua states on separate threads, and their floor" font ",13"
do for [interp in "lua51 luajit"] {
  do for [shape in "record document"] {
    file = sprintf("%s/scaling-%s-%s.dat", dir, interp, shape)
    stats file using 1 nooutput
    last = STATS_columns
    set title sprintf("%s, %s", interp eq "lua51" ? "Lua 5.1" : "LuaJIT", shape eq "record" ? "small record" : "1 KB document")
    plot file using 1:2 with linespoints title columnheader(2) lw 2 pt 7 ps 0.8 lc rgb "black" dt 3, \
         for [i=3:last] file using 1:i with linespoints title columnheader(i) \
         lw 2 pt 7 ps 0.8 lc rgb colors[(i - 1) / 2] dt 2 - i % 2
  }
}
unset multiplot
