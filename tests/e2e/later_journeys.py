"""Journeys about failures and restarts, after the ones of everyday use."""
JOURNEYS = []
