F1054CCA 10 bet365.com
0F29F288 14 www.bet365.com
