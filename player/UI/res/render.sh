#!/bin/sh
# Renders the window's images from the SVG sources in svg/ into the PNGs the
# resource file embeds, and draws the equaliser animation movie.gif.
# Needs rsvg-convert (librsvg2-bin) and ImageMagick's convert. Run it after
# changing an SVG and commit the results with the sources.
set -eu
cd "$(dirname "$0")"

for svg in svg/*.svg; do
    name=$(basename "$svg" .svg)
    rsvg-convert --format=png --output="$name.png" "$svg"
done

# movie.gif: four orange bars of a level meter, 16 x 16, eight frames of
# 100 ms. The bars sit on whole pixels so that GIF's one-bit transparency
# leaves no fringes.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
frames="4,10,7,13 7,13,4,10 10,7,9,6 13,4,12,8 11,6,14,11 8,9,10,14 5,12,6,11 3,11,8,7"
i=0
for heights in $frames; do
    set -- $(echo "$heights" | tr ',' ' ')
    {
        echo '<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16">'
        x=1
        for h in "$@"; do
            echo "<rect x=\"$x\" y=\"$((15 - h))\" width=\"2\" height=\"$h\" fill=\"#FF9900\"/>"
            x=$((x + 4))
        done
        echo '</svg>'
    } > "$tmp/f$i.svg"
    rsvg-convert --format=png --output="$tmp/f$i.png" "$tmp/f$i.svg"
    i=$((i + 1))
done
convert -delay 10 -loop 0 -dispose Background "$tmp"/f[0-7].png movie.gif

# The resource file lists every image under the prefix the code loads from.
{
    echo '<RCC>'
    echo '    <qresource prefix="/Tonvale/res">'
    for f in *.png *.gif; do
        echo "        <file>$f</file>"
    done
    echo '    </qresource>'
    echo '</RCC>'
} > res.qrc
