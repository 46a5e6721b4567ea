BoutputJ
×£¼