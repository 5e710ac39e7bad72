# The chart of docs/soak.png: the Lua heap and the RSS of the soak run, per
# interpreter, against time.
# Usage: gnuplot -e "dir='SOAKDIR'; out='docs/soak.png'" tests/soak/soak.gp
set terminal pngcairo size 1400,600 font "DejaVu Sans,10"
set output out
set datafile separator "\t"
set key top left
set grid lc rgb "#cccccc"
set xlabel "seconds"
set yrange [0:*]
set multiplot layout 1,2 title "Soak run: all nine functions in a loop, sampled after a full collection" font ",13"
set title "Lua heap (collectgarbage \"count\")"
set ylabel "KiB"
plot sprintf("%s/soak-lua5.1.tsv", dir) using 1:3 skip 1 with lines lw 2 title "lua5.1", \
     sprintf("%s/soak-luajit.tsv", dir) using 1:3 skip 1 with lines lw 2 title "luajit"
set title "resident set size (/proc/self/statm)"
plot sprintf("%s/soak-lua5.1.tsv", dir) using 1:4 skip 1 with lines lw 2 title "lua5.1", \
     sprintf("%s/soak-luajit.tsv", dir) using 1:4 skip 1 with lines lw 2 title "luajit"
unset multiplot
