"""Prints the metric families of a Prometheus text file as JSON, parsed by
prometheus_client (Debian's python3-prometheus-client, for Debian's own
interpreter): [{name, type, help, samples: [[name, labels, value]...]}...]."""
import json
import sys

from prometheus_client.parser import text_string_to_metric_families

with open(sys.argv[1]) as f:
    families = [{"name": fam.name, "type": fam.type, "help": fam.documentation,
                 "samples": [[s.name, s.labels, s.value] for s in fam.samples]}
                for fam in text_string_to_metric_families(f.read())]
json.dump(families, sys.stdout)
