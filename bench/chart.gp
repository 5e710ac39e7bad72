# The chart of docs/bench.png: the median ratio to the floor of every codec
# on every workload, encode and decode, under each interpreter.
# Usage: gnuplot -e "dir='OUTDIR'; out='docs/bench.png'" bench/chart.gp
set terminal pngcairo size 1600,1000 font "DejaVu Sans,10"
set output out
set datafile separator "\t"
set datafile missing "?"
set style data histograms
set style histogram clustered gap 1.5
set style fill solid 0.9 border -1
set boxwidth 0.9
set logscale y 10
set yrange [0.1:200]
set ytics (0.1, 0.2, 0.5, 1, 1.5, 2, 3, 5, 10, 20, 50, 100, 200)
set grid ytics lc rgb "#cccccc"
set key top left horizontal font ",9" samplen 1.5
set xtics rotate by -20 font ",9"
set arrow 1 from graph 0, first 1 to graph 1, first 1 nohead lw 2 lc rgb "black" front
set ylabel "time ÷ floor (log scale, lower is better)"
colors = "#1f4e9c #4f86d9 #2a9d4b #d95f02 #7570b3 #e7298a #8c6d31"
set multiplot layout 2,2 title "Tolvane and its peers, median ratio to the floor measured in the same round" font ",13"
do for [interp in "lua5.1 luajit"] {
  do for [op in "encode decode"] {
    file = sprintf("%s/chart-%s-%s.dat", dir, interp, op)
    set title sprintf("%s under %s (floor = %s)", op, interp, op eq "encode" ? "visit" : "rebuild")
    # string.buffer (the last column) exists only under LuaJIT.
    last = interp eq "luajit" ? 8 : 7
    plot for [i=2:last] file using i:xtic(1) title columnheader(i) lc rgb word(colors, i-1)
  }
}
unset multiplot
