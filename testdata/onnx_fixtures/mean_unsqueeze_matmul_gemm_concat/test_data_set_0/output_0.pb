BproductJ
¦½`ò‹¼àÅ¼