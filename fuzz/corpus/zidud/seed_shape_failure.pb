
\
a	DataInput"/
_output_shapes
:ÿÿÿÿÿÿÿÿÿ"
shape:
\
b	DataInput"/
_output_shapes
:ÿÿÿÿÿÿÿÿÿ"
shape:
H
joinConcatab"

axis"&
_output_shapes
: