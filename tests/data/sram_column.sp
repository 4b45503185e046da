**************************************************
* In the style of a memory compiler's generated deck:
* transistor widths in single quotes, lengths not.
* Each net joins two ports at most.
**************************************************

.subckt cell_6t bl br
* cross-coupled pair
M_1 bl wl_1 q_1 vdd_1 p W='0.9u' L=1.2u
M_2 q_1 q_bar q_2 vdd_2 p W='0.9u' L=1.2u
M_3 q_2 q gnd_1 gnd_2 n W='1.2u' L=1.2u
M_4 gnd_1 q_3 gnd_3 gnd_4 n W='1.2u' L=1.2u
* access transistors
M_5 gnd_3 wl_2 q_4 gnd_5 n W='0.8u' L=1.2u
M_6 q_4 wl_3 br gnd_6 n W='0.8u' L=1.2u
.ends cell_6t

.subckt precharge bl br
M_1 bl en_1 net_1 vdd_1 p W='2.4u' L=1.2u
M_2 net_1 en_2 net_2 vdd_2 p W='2.4u' L='1.2u'
M_3 net_2 en_3 br vdd_3 p W='1.6u' L=1.2u
.ends precharge

.subckt sense_amp bl dout
M_1 bl net_1 net_2 vdd_1 p W='5.4u' L=1.2u
M_2 net_2 net_3 net_4 vdd_2 p W='5.4u' L=1.2u
M_3 net_4 en dout gnd_1 n W='2.7u' L='1.2u'
.ends sense_amp

.subckt bit_column bl dout
X_cell bl b_1 cell_6t
X_pre b_1 b_2 precharge
X_sa b_2 dout sense_amp
.ends bit_column
