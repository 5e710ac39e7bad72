#!/bin/sh
# cmp.sh OLDDIR NEWDIR: decode/encode/clone ratios to the floor, old and new
join -j1 <(./show.sh $1/report.tsv | awk '{print $1"|"$2"|"$3, $4}' | sort) <(./show.sh $2/report.tsv | awk '{print $1"|"$2"|"$3, $4}' | sort) | awk '{printf "%-32s %7.4f %7.4f\n", $1, $2, $3}'
