.subckt A p q w=1u
X1 p q cell l='w*2' $ location=(o1)(1,2,90)
.subckt B r s
E1 r s in 0 VCVS 10 k1 x=2
.ends
+ cont
X3 p q cell t='{1,(2,3)}' u="a b"
.ends
