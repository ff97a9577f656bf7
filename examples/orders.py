"""Orders of a small web shop, with customers and their addresses as nested objects.

Orders refer to Customer objects, customers to Address objects. Dotted paths
("customer.address.country") select orders by the attributes of the objects
they hold; when a customer moves or is upgraded, every order that holds the
customer is found under the new values at once. A shipping run works on a
rebased copy of the orders it ships.

Run with the module on the path:  PYTHONPATH=build python examples/orders.py
"""

from Quillmarsh import Index, Indexable, PyQueryExpr as Q


class Address(Indexable):
    city: str
    country: str


class Customer(Indexable):
    name: str
    tier: str
    address: Address


class Order(Indexable):
    ref: str
    total: float
    status: str
    customer: Customer


def make_shop():
    addresses = {
        "oslo": Address(city="Oslo", country="NO"),
        "bergen": Address(city="Bergen", country="NO"),
        "lyon": Address(city="Lyon", country="FR"),
        "lima": Address(city="Lima", country="PE"),
    }
    customers = {
        "ana": Customer(name="Ana", tier="gold", address=addresses["oslo"]),
        "ben": Customer(name="Ben", tier="basic", address=addresses["lyon"]),
        "chloe": Customer(name="Chloe", tier="basic", address=addresses["bergen"]),
        "diego": Customer(name="Diego", tier="silver", address=addresses["lima"]),
    }
    rows = [
        ("A-100", "ana", 120.0, "paid"),
        ("A-101", "ben", 35.5, "open"),
        ("A-102", "ana", 18, "open"),
        ("A-103", "chloe", 240, "paid"),
        ("A-104", "diego", 99.9, "paid"),
        ("A-105", "chloe", 12.0, "open"),
        ("A-106", "ben", 310, "paid"),
        ("A-107", "diego", 45, "cancelled"),
    ]
    orders = [Order(ref=ref, customer=customers[who], total=total, status=status) for ref, who, total, status in rows]
    return addresses, customers, orders


def refs(objects):
    return " ".join(o.ref for o in objects) or "-"


def query(index, expr):
    return refs(index.reduced_query(expr).collect())


def main():
    addresses, customers, orders = make_shop()
    shop = Index()
    shop.add_object_many(orders)  # customers and addresses are filed as nested objects

    print("orders to Norway:               ", query(shop, Q.eq("customer.address.country", "NO")))
    print("orders of gold or silver buyers:", query(shop, Q.in_("customer.tier", ["gold", "silver"])))
    print("paid orders over 100, not to FR:", query(shop, Q.and_(
        Q.eq("status", "paid"), Q.gt("total", 100), Q.ne("customer.address.country", "FR"))))
    print("orders of Chloe (by name):      ", query(shop, Q.eq("customer.name", "Chloe")))
    print("orders of Chloe (the object):   ", refs(shop.get_by_attribute(customer=customers["chloe"])))

    # Propagation: nested objects change, and every order that holds them follows.
    customers["chloe"].address = addresses["oslo"]  # Chloe moves to Oslo
    customers["ben"].tier = "silver"
    print("\nafter Chloe moves and Ben is upgraded:")
    print("  orders to Oslo:               ", query(shop, Q.eq("customer.address.city", "Oslo")))
    print("  orders to Bergen:             ", query(shop, Q.eq("customer.address.city", "Bergen")))
    print("  orders of silver buyers:      ", query(shop, Q.eq("customer.tier", "silver")))
    addresses["oslo"].city = "Oslo S"  # one address object, shared by two customers
    print("  orders to 'Oslo S':           ", query(shop, Q.eq("customer.address.city", "Oslo S")))

    # A shipping run: take the paid orders to Europe and rebase them into their own index.
    to_ship = shop.reduced_query(Q.and_(Q.eq("status", "paid"), Q.in_("customer.address.country", ["NO", "FR"])))
    run = to_ship.rebase()
    print("\nshipping run:                   ", refs(run.collect()))
    print("  heavy parcels (total >= 200): ", query(run, Q.ge("total", 200)))
    for order in run.get_by_attribute(customer=[customers["ana"], customers["chloe"]]):
        order.status = "shipped"  # reaches the run and the shop alike
    print("  shipped, seen from the run:   ", refs(run.get_by_attribute(status="shipped")))
    print("  shipped, seen from the shop:  ", refs(shop.get_by_attribute(status="shipped")))
    print("  still paid in the shop:       ", refs(shop.get_by_attribute(status="paid")))

    # Revenue per country, from the current state of the shop.
    print("\nrevenue by country (not cancelled):")
    for country in ("NO", "FR", "PE"):
        selected = shop.reduced_query(Q.and_(Q.eq("customer.address.country", country), Q.ne("status", "cancelled")))
        print(f"  {country}: {sum(o.total for o in selected.collect()):8.2f}")


if __name__ == "__main__":
    main()
