* MZI demo deck, "oc" flavour
* cells: arm (two straights), mzi (top)

.global gnd
.subckt arm ain aout length=10u
S1 ain n1 straight length='length' width=500n $ location=(0,0,0)
S2 n1 aout straight
+ length=5u $ location=(20,0,0)
.ends arm

.subckt mzi in0 out0 delta=2u
M1 in0 a b mmi1x2 $ location=(0,0,0)
A1 a c arm length=12u
A2 b d arm length='delta' * second arm
M2 out0 c d mmi1x2 $ location=(o1)(100,0,180)
.ends mzi
